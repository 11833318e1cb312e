/*
 * Defines the shared pending-update slot, allocated once and never freed.
 */
#include "updater/update_offer.hpp"

namespace tarvellon {

Locked<std::optional<PendingUpdate>>& UPDATE_OFFER = *new Locked<std::optional<PendingUpdate>>();

}  // namespace tarvellon

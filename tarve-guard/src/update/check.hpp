// Asking the update service whether a newer version exists, and fetching its installer.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "update/update_types.hpp"

namespace tarvellon {

// Reads the service's reply: nothing when no update is offered, else the validated offer.
// Fails with the JSON reader's text (bad syntax, a key given twice, a wrong type, a missing
// update_available, trailing text) or with "respuesta de update incompleta".
Result<std::optional<UpdateOffer>> parse_update_reply(std::string_view body);

// The request address for `install_id` under options.base_url. Never fails.
std::string update_check_url(const std::string& install_id, const UpdateClientOptions& options);

// One request to the service and the reply's checks, given up after options.check_timeout_secs
// in all. Blocking. Fails with the HTTP client's text (a time-out included), "<address>: status
// code <n>", body_too_long for a reply over MAX_CHECK_REPLY_BYTES or a parse_update_reply error.
Result<std::optional<UpdateOffer>> check_update(const std::string& install_id,
                                                const UpdateClientOptions& options);

// The whole job: check, compare versions, reuse or resume or download the installer and prove
// it by its digest. Blocking. Fails with UP_TO_DATE when nothing newer is offered, with a
// check_update error, with the Spanish refusal of a filename that is not an installer name, with
// the system's or the HTTP client's text, with body_too_long (the partial file deleted) for an
// installer of unknown size over options.max_unsized_download, or with "sha256 no coincide:
// esperado {}, obtenido {}".
Result<PendingUpdate> check_and_download(const std::string& install_id,
                                         const UpdateClientOptions& options);

}  // namespace tarvellon

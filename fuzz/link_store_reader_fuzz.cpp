// The link-store reader on arbitrary text: it must accept or refuse, never crash, and whatever
// it accepts must write back to a text that reads the same. The writer, given the same bytes as
// an id and a label, must always produce a text the reader accepts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link_store/link_store.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  tarvellon::LinkStore written{"k", "p", {{std::string(text), {"s", std::string(text)}}}};
  if (!tarvellon::parse_link_store(tarvellon::link_store_json(written))) std::abort();

  auto store = tarvellon::parse_link_store(text);
  if (!store) return 0;
  auto again = tarvellon::parse_link_store(tarvellon::link_store_json(*store));
  if (!again || !(*again == *store)) std::abort();
  (void)tarvellon::find_pinned_key(*store, "a");
  return 0;
}

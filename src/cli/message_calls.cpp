#include "cli/message_calls.h"

#include <unistd.h>

#include "base/files.h"
#include "base/text.h"
#include "lark/wire/ids.h"

namespace cli {

bool is_message_id(std::string_view id) {
  return id.starts_with("om_") && lark::path_safe_id(id);
}

base::Status check_message_id(std::string_view what, std::string_view id) {
  if (is_message_id(id)) return {};
  return base::fail(
      fmt::format("{} {}: not a message id (om_ followed by letters, digits, '_' or '-')", what,
                  base::quoted_form(id)));
}

base::Result<std::string> read_new_text_from_stdin() {
  auto read = base::read_fd(STDIN_FILENO);
  if (!read) return base::fail("reading standard input: " + read.error().text);
  std::string text = std::move(*read);
  if (!base::valid_utf8(text)) return base::fail("standard input is not UTF-8 text");
  while (text.ends_with('\n') || text.ends_with('\r'))
    text.pop_back();
  if (base::trim(text).empty()) return base::fail("standard input is empty");
  return text;
}

}  // namespace cli

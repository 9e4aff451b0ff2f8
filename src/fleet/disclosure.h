// The first-contact disclosure: the first message into a conversation, and
// the first after more than a day of silence there, tells the recipient that
// AI agents may write the messages. The ledger of last sends lives in
// disclosures.json inside a directory the caller chooses.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace fleet {

inline constexpr std::string_view kDisclosure =
    "[This conversation includes an AI assistant operated by Kestrova; messages may be written "
    "or drafted by AI.]";

// A disclosure is due again after more than this many seconds.
inline constexpr std::uint64_t kWindowSecs = 86400;

struct Enforced {
  std::string text;  // what to send
  bool disclosed;    // whether the disclosure was put in front
};

// Decides whether `text` needs the disclosure for conversation `key`. Never
// fails and never writes: an unreadable ledger makes every key due.
Enforced enforce(const std::filesystem::path& dir, std::string_view key, std::string_view text);

// The disclosure and a blank line: what goes in front of a message that is
// due one.
std::string disclosure_block();

// What goes in front of the next message to `key`: the disclosure and a blank
// line when one is due, else nothing. Reads as enforce() does.
std::optional<std::string> disclosure_prefix(const std::filesystem::path& dir,
                                             std::string_view key);

// Notes a send to `key` as of now.
base::Status record(const std::filesystem::path& dir, std::string_view key);

// The same with the clock passed in (nothing: it reads before 1970).
Enforced enforce_at(const std::filesystem::path& dir, std::string_view key, std::string_view text,
                    std::optional<std::uint64_t> now);
std::optional<std::string> disclosure_prefix_at(const std::filesystem::path& dir,
                                                std::string_view key,
                                                std::optional<std::uint64_t> now);
base::Status record_at(const std::filesystem::path& dir, std::string_view key, std::uint64_t now);

// The ledger's content: each conversation key with the time of the last send
// to it, in seconds, in byte order of the keys.
using Ledger = std::map<std::string, std::uint64_t, std::less<>>;

// The ledger file's text read leniently: members other than "last" are
// ignored. Nothing when it is unreadable: not a JSON object, "last" given
// twice or not an object, or a time that is not an unsigned 64-bit integer.
std::optional<Ledger> parse_ledger(std::string_view text);

// The ledger file's text: "last" alone, two-space indentation, keys in order,
// no final line feed.
std::string serialise_ledger(const Ledger& ledger);

}  // namespace fleet

// The note a send leaves when its delivery is unknown: a request went out
// and no answer came back, even on a second try. It keeps the uuids the run
// used, so that the same command run again within the hour sends with the
// same ones, and the platform, which applies a uuid at most once an hour,
// delivers each part at most once. Without a note every run draws fresh
// uuids, so that two sends of the same words are two messages, as meant.
//
// A note is named by a digest of what makes two runs the same command (the
// app, the recipient, the options and the text); it never holds the text.
// It is removed once a run delivers every part, and ignored once the hour
// is over.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace cli {

// How long the platform holds on to a uuid.
inline constexpr std::uint64_t kUuidWindowSecs = 3600;

class UnsettledSend {
 public:
  // The digest naming a request, from the words that make it what it is.
  static std::string key_of(std::initializer_list<std::string_view> words);

  // The note for request `key` in `dir`, when a run that started less than
  // an hour before `now` left one; else an empty note that starts now.
  // Notes whose hour is over are removed on the way.
  static UnsettledSend find(const std::filesystem::path& dir, const std::string& key,
                            std::uint64_t now);

  // Whether an earlier run left the note.
  bool earlier() const { return disclosed_.has_value(); }

  // Whether the run that left the note put the disclosure in front of the
  // first part; nothing when there is no note.
  std::optional<bool> disclosed() const { return disclosed_; }

  // The uuid of part `part` (counting from 0): the noted one, else `fresh`,
  // which is noted from now on.
  std::string uuid(std::size_t part, std::string fresh);

  // Writes the note: the uuids handed out so far and the disclosure choice.
  base::Status keep(bool disclosed) const;

  // Every part was delivered: the note goes.
  void settle() const;

 private:
  UnsettledSend(std::filesystem::path path, std::uint64_t first_try)
      : path_(std::move(path)), first_try_(first_try) {}

  std::filesystem::path path_;
  std::uint64_t first_try_;  // when the first run began, in seconds
  std::optional<bool> disclosed_;
  std::vector<std::string> uuids_;
};

}  // namespace cli

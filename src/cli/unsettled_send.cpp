#include "cli/unsettled_send.h"

#include <boost/uuid/name_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <nlohmann/json.hpp>
#include <system_error>

#include "base/files.h"

namespace cli {

namespace fs = std::filesystem;

namespace {

struct Note {
  std::uint64_t first_try = 0;
  bool disclosed = false;
  std::vector<std::string> uuids;
};

std::optional<Note> read_note(const fs::path& path) {
  const auto text = base::read_utf8_file(path);
  if (!text) return std::nullopt;
  const nlohmann::json doc = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  const auto first_try = doc.find("first_try");
  const auto disclosed = doc.find("disclosed");
  const auto uuids = doc.find("uuids");
  if (first_try == doc.end() || !first_try->is_number_unsigned() || disclosed == doc.end() ||
      !disclosed->is_boolean() || uuids == doc.end() || !uuids->is_array()) {
    return std::nullopt;
  }
  Note note{first_try->get<std::uint64_t>(), disclosed->get<bool>(), {}};
  for (const auto& uuid : *uuids) {
    if (!uuid.is_string()) return std::nullopt;
    note.uuids.push_back(uuid.get<std::string>());
  }
  return note;
}

bool within_the_hour(const Note& note, std::uint64_t now) {
  return now >= note.first_try && now - note.first_try < kUuidWindowSecs;
}

// Notes are few (one per send whose delivery stayed unknown) and small.
void remove_expired(const fs::path& dir, std::uint64_t now) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".json") continue;
    const auto note = read_note(entry.path());
    std::error_code ignored;
    if (!note || !within_the_hour(*note, now)) fs::remove(entry.path(), ignored);
  }
}

}  // namespace

std::string UnsettledSend::key_of(std::initializer_list<std::string_view> words) {
  // Each word with its length in front, so that no two lists read the same.
  std::string named;
  for (const auto word : words) {
    named += std::to_string(word.size());
    named += ':';
    named += word;
  }
  const boost::uuids::name_generator_sha1 digest(boost::uuids::ns::oid());
  return boost::uuids::to_string(digest(named));
}

UnsettledSend UnsettledSend::find(const fs::path& dir, const std::string& key, std::uint64_t now) {
  remove_expired(dir, now);
  UnsettledSend found(dir / (key + ".json"), now);
  const auto note = read_note(found.path_);
  if (!note || !within_the_hour(*note, now)) return found;
  found.first_try_ = note->first_try;
  found.disclosed_ = note->disclosed;
  found.uuids_ = note->uuids;
  return found;
}

std::string UnsettledSend::uuid(std::size_t part, std::string fresh) {
  if (part < uuids_.size()) return uuids_[part];
  uuids_.push_back(std::move(fresh));
  return uuids_.back();
}

base::Status UnsettledSend::keep(bool disclosed) const {
  const nlohmann::json note = {
      {"first_try", first_try_}, {"disclosed", disclosed}, {"uuids", uuids_}};
  if (auto made = base::create_parent_dirs(path_); !made) {
    return base::fail("creating " + path_.parent_path().string() + ": " + made.error());
  }
  if (auto written = base::replace_file(path_, note.dump(2)); !written) {
    return base::fail("writing " + path_.string() + ": " + written.error());
  }
  return {};
}

void UnsettledSend::settle() const {
  std::error_code ignored;
  fs::remove(path_, ignored);
}

}  // namespace cli

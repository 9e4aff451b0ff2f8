// The sender allowlist: who may reach the fleet over Lark / Feishu, by
// platform open id, and at which tier of trust; and the banner that tells an
// agent how far to trust a message from each tier. Text and values only:
// reading and writing the file belongs to the front.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace fleet {

// A tier of trust, from most to least trusted; comparisons follow that order.
class Role {
 public:
  enum Tier : std::uint8_t { owner, trusted, contact, external };

  constexpr Role(Tier tier) : tier_(tier) {}

  // Forgives surrounding whitespace and ASCII capitals; "guest" and
  // "unknown" are older words for external.
  static std::optional<Role> parse(std::string_view text);

  // The four tiers in order.
  static constexpr std::array<Tier, 4> all() { return {owner, trusted, contact, external}; }

  constexpr Tier tier() const { return tier_; }
  // The role's word in the file and on screen.
  std::string_view name() const;
  // One line on what the tier may do.
  std::string_view summary() const;
  // Whether the dispatch loop may inject the sender's messages into a pane.
  bool pane_eligible() const { return tier_ == owner || tier_ == trusted; }
  bool commands_fleet() const { return tier_ == owner; }

  friend constexpr auto operator<=>(Role, Role) = default;

 private:
  Tier tier_;
};

struct Entry {
  Role role;
  // A label for humans; never used to match a sender.
  std::optional<std::string> name;
  bool operator==(const Entry&) const = default;
};

class Allowlist {
 public:
  // The file's text: the object form, or the earlier array of owner ids.
  static base::Result<Allowlist> parse(std::string_view text);

  std::optional<Entry> get(std::string_view id) const;
  // Sets the whole entry: an insert without a name drops a stored name.
  void insert(std::string id, Role role, std::optional<std::string> name);
  bool remove(std::string_view id);

  // The role of a sender address, which may carry a prefix before its last
  // colon (a platform, or the chat of a group message).
  std::optional<Role> role_of(std::string_view sender) const;

  // The file's pretty-printed text, without the final line feed.
  std::string to_json() const;

  bool empty() const { return entries_.empty(); }
  // Ordered by the ids' bytes.
  const std::map<std::string, Entry, std::less<>>& entries() const { return entries_; }

 private:
  std::map<std::string, Entry, std::less<>> entries_;
};

// The part of a sender address after its last colon (all of it when it has
// none): the open id of a group message's sender, or of a prefixed address.
std::string_view open_id_of(std::string_view sender);

// The text put in front of a message from a sender of `role`, naming the
// sender; empty for owner.
std::string banner(Role role, std::string_view platform, std::string_view id,
                   const std::optional<std::string>& display);

// `text` with every C0 and C1 control character and DEL replaced by a space,
// so that text from outside cannot move a terminal's cursor, recolour it or
// start a line of its own.
std::string safe_display(std::string_view text);

}  // namespace fleet

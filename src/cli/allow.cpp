// `allow`: the operator keeps the sender allowlist, by open id only.
#include <fmt/format.h>

#include <cstdio>

#include "base/log.h"
#include "base/text.h"
#include "cli/verbs.h"
#include "fleet/allowlist_file.h"

namespace cli {
namespace {

using fleet::Allowlist;
using fleet::Role;

// Prints two lines for each sender, the role's summary indented to start under the id. An empty
// list is a normal result and also returns 0.
Outcome list_senders(const Allowlist& list) {
  if (list.empty()) {
    fmt::print(
        "(empty — nobody may command the fleet over Lark)\n"
        "add someone: orvex lark allow add <ou_… open id>\n");
    return std::uint8_t{0};
  }
  for (const auto& [id, entry] : list.entries()) {
    // Padding never cuts, so an id longer than 36 characters stays whole and pushes the name to
    // the right.
    fmt::print("{} {} {}\n", base::pad_right(entry.role.name(), 9), base::pad_right(id, 36),
               entry.name ? std::string_view(*entry.name) : "—");
    fmt::print("          {}\n", entry.role.summary());
  }
  return std::uint8_t{0};
}

// Built from `Role::all()`, so the help follows the set of roles. Each entry starts with its own
// newline and can be appended straight to a sentence.
std::string role_choices() {
  std::string out;
  for (const Role role : Role::all())
    out += fmt::format("\n  {} {}", base::pad_right(role.name(), 9), role.summary());
  return out;
}

// Checks the arguments first and the loaded list last, so a mistyped command is reported as such
// even when the list is unreadable. Nothing is written until all the checks have passed.
Outcome add_sender(const Arguments& args, const std::vector<std::string>& words,
                   const std::filesystem::path& path, base::Result<Allowlist> loaded) {
  // The first word is the subcommand itself, so the id is the second.
  if (words.size() < 2) {
    return base::fail("usage: lark allow add <ou_… open id> --role <role> [--name X]");
  }
  const std::string& id = words[1];
  if (!fleet::valid_open_id(id)) {
    return base::fail(fmt::format(
        "{} is not an open id — names are changeable display strings, so only "
        "platform-assigned `ou_…` ids are allowed. `orvex lark recent --all` shows each "
        "sender's id",
        base::quoted_form(id)));
  }
  const auto role_text = args.value("--role");
  if (!role_text) return base::fail("--role is required. Choose one:" + role_choices());
  const auto role = Role::parse(*role_text);
  if (!role) return base::fail(fmt::format("unknown role {}", base::quoted_form(*role_text)));

  // Writing back a list that failed to parse would silently drop every
  // sender it held; the operator has to mend or move the file first.
  if (!loaded) {
    return base::fail(fmt::format(
        "{} — not changing it; fix or move the file aside, then add again", loaded.error()));
  }
  Allowlist list = std::move(loaded).value();
  // Looked up ahead of the insert, since afterwards the list would hold the new role and the
  // messages below could not tell added, unchanged and changed apart.
  const auto before = list.get(id);
  list.insert(id, *role, args.value("--name"));
  // Written before anything is printed, so a failed write never follows a message saying the
  // sender was allowed.
  if (auto written = fleet::write_allowlist(path, list); !written)
    return base::fail(written.error());

  if (!before) {
    fmt::print("allowed {} as {}\n", id, role->name());
  } else if (before->role == *role) {
    fmt::print("{} unchanged ({})\n", id, role->name());
  } else {
    fmt::print("{}: {} -> {}\n", id, before->role.name(), role->name());
  }
  if (!role->pane_eligible()) {
    fmt::print("  note: {} senders never reach a pane — their text is data.\n", role->name());
  }
  return std::uint8_t{0};
}

// Unlike adding, this does not check the form of the id: whatever is on the list can be taken off.
Outcome remove_sender(const std::vector<std::string>& words, const std::filesystem::path& path,
                      base::Result<Allowlist> loaded) {
  if (words.size() < 2) return base::fail("usage: lark allow rm <ou_… open id>");
  if (!loaded) {
    return base::fail(fmt::format(
        "{} — not changing it; fix or move the file aside, then remove again", loaded.error()));
  }
  Allowlist list = std::move(loaded).value();
  const std::string& id = words[1];
  // An id that is not listed ends here, before the write, and leaves the file as it was.
  if (!list.remove(id)) return base::fail(fmt::format("{} was not on the list", id));
  if (auto written = fleet::write_allowlist(path, list); !written)
    return base::fail(written.error());
  fmt::print("removed {}\n", id);
  return std::uint8_t{0};
}

// What `list` shows: a list that cannot be read lets nobody in.
Allowlist forgiving(base::Result<Allowlist> loaded) {
  // Only listing comes through here. Adding and removing turn a failed load into an error instead,
  // because they would write the empty list back.
  if (loaded) return std::move(loaded).value();
  base::log::warn(kTarget, "{} — refusing everybody", loaded.error());
  return {};
}

}  // namespace

Outcome allow(const Arguments& args, const fleet::Settings& settings) {
  const auto path = fleet::allowlist_path(settings);
  if (!path) return base::fail(path.error());
  // A failed load is not reported here but handed on, as each subcommand treats it differently.
  auto loaded = fleet::allowlist_checked(settings);

  const auto& words = args.positionals();
  // With no words at all the command lists, which changes nothing.
  const std::string command = words.empty() ? "list" : words[0];
  if (command == "add") return add_sender(args, words, *path, std::move(loaded));
  if (command == "rm" || command == "remove") return remove_sender(words, *path, std::move(loaded));
  if (command == "list") return list_senders(forgiving(std::move(loaded)));
  return base::fail(fmt::format("unknown: allow {} (expected list, add, rm)", command));
}

}  // namespace cli

// The verbs. Each takes the arguments after its verb word, as the verb
// table read and checked them.
#pragma once

#include "cli/args.h"

namespace cli {

Outcome status(const Arguments& args, const fleet::Settings& settings);
Outcome send_verb(const Arguments& args, const fleet::Settings& settings);
Outcome listen(const Arguments& args, const fleet::Settings& settings);
Outcome recent(const Arguments& args, const fleet::Settings& settings);
Outcome inbox_verb(const Arguments& args, const fleet::Settings& settings);
Outcome allow(const Arguments& args, const fleet::Settings& settings);
Outcome fetch_verb(const Arguments& args, const fleet::Settings& settings);
Outcome react_verb(const Arguments& args, const fleet::Settings& settings);
Outcome recall_verb(const Arguments& args, const fleet::Settings& settings);
Outcome edit_verb(const Arguments& args, const fleet::Settings& settings);
Outcome ask_verb(const Arguments& args, const fleet::Settings& settings);
Outcome backfill_verb(const Arguments& args, const fleet::Settings& settings);

// The exit status of `ask --wait` when no answer came in time.
inline constexpr std::uint8_t kAskTimedOut = 2;

}  // namespace cli

#include "lark/wire/split.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <optional>

#include "base/text.h"

namespace lark {
namespace {

constexpr auto npos = std::string_view::npos;

// What the encoders make of a line break: "\n" in the content, "\\n" in the
// body.
constexpr std::size_t kLineBreakCost = 3;
// The encoder writes U+FFFD, three bytes, for each invalid sequence.
constexpr std::size_t kReplacementCost = 3;

std::size_t ascii_cost(unsigned char c) {
  switch (c) {
    case '"':
    case '\\':
      return 4;  // \" in the content, \\\" in the body
    case '\b':
    case '\t':
    case '\n':
    case '\f':
    case '\r':
      return kLineBreakCost;
    default:
      return c < 0x20 ? 7 : 1;  // \u0001 in the content, \\u0001 in the body
  }
}

struct Char {
  std::size_t length;
  std::size_t cost;
};

// The character at the front of `s` (not empty) as the encoder sees it:
// either a scalar, kept as it is, or a maximal invalid subpart, which the
// encoder replaces by one U+FFFD whatever its length. Costs therefore add up
// across any cut between two such characters.
Char front_char(std::string_view s) {
  const auto byte = static_cast<unsigned char>(s.front());
  if (byte < 0x80) return {1, ascii_cost(byte)};
  if (const auto scalar = base::decode_utf8(s)) return {scalar->length, scalar->length};
  return {base::cut_chars(s, 1).size(), kReplacementCost};
}

std::size_t digits(std::size_t n) {
  return fmt::formatted_size("{}", n);
}

std::string mark(std::size_t index, std::size_t count) {
  return fmt::format("\n({}/{})", index, count);
}

// The cost of mark(index, count) for any count of `width` digits.
std::size_t mark_cost(std::size_t index, std::size_t width) {
  return kLineBreakCost + 3 + digits(index) + width;
}

struct Line {
  std::size_t start = 0;
  std::size_t content_end = 0;  // where its line break, "\n" or "\r\n", begins
  std::size_t end = 0;          // its '\n', or the end of the text
  bool broken = false;          // ends with '\n'
};

std::vector<Line> lines_of(std::string_view text) {
  std::vector<Line> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t newline = text.find('\n', start);
    if (newline == npos) {
      lines.push_back({start, text.size(), text.size(), false});
      return lines;
    }
    const bool crlf = newline > start && text[newline - 1] == '\r';
    lines.push_back({start, crlf ? newline - 1 : newline, newline, true});
    start = newline + 1;
  }
}

std::string_view content_of(std::string_view text, const Line& line) {
  return text.substr(line.start, line.content_end - line.start);
}

bool blank(std::string_view text, const Line& line) {
  return content_of(text, line).find_first_not_of(" \t") == npos;
}

// A line that could open or close a code block: indentation, a run of three
// or more backticks or tildes, and the rest. Any indentation is accepted,
// since blocks inside list items sit deeper than the three spaces CommonMark
// allows at the top level.
struct FenceRun {
  char mark;
  std::size_t indent;
  std::size_t length;
  std::string_view rest;
};

std::optional<FenceRun> fence_run(std::string_view line) {
  const std::size_t indent = line.find_first_not_of(" \t");
  if (indent == npos || (line[indent] != '`' && line[indent] != '~')) return std::nullopt;
  const char mark = line[indent];
  const std::size_t after = std::min(line.find_first_not_of(mark, indent), line.size());
  if (after - indent < 3) return std::nullopt;
  return FenceRun{mark, indent, after - indent, line.substr(after)};
}

// A backtick after a run of backticks makes the line inline code instead.
bool opens(const FenceRun& run) {
  return run.mark == '~' || run.rest.find('`') == npos;
}

bool closes(const FenceRun& run, const FenceRun& opening) {
  return run.mark == opening.mark && run.length >= opening.length &&
         run.rest.find_first_not_of(" \t") == npos;
}

struct Fence {
  std::string_view opening;  // the opening line as written, language and all
  std::string_view closing;  // the opening line's indentation and run
  std::size_t reopen_cost;   // the opening line and a line break
  std::size_t close_cost;    // a line break and the closing line
};

enum class Role : std::uint8_t { outside, opening, code, closing };

struct LineRole {
  Role role = Role::outside;
  std::size_t fence = 0;
};

struct Blocks {
  std::vector<Fence> fences;
  std::vector<LineRole> roles;  // one per line
};

// The fenced code blocks of a markdown text; a block left open runs to the
// end. Plain text has none.
Blocks code_blocks(std::string_view text, const std::vector<Line>& lines, MessageFormat format) {
  Blocks blocks{{}, std::vector<LineRole>(lines.size())};
  if (format != MessageFormat::markdown) return blocks;
  std::optional<FenceRun> open;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string_view line = content_of(text, lines[i]);
    const auto run = fence_run(line);
    if (open) {
      const bool closing = run && closes(*run, *open);
      blocks.roles[i] = {closing ? Role::closing : Role::code, blocks.fences.size() - 1};
      if (closing) open.reset();
    } else if (run && opens(*run)) {
      open = run;
      const std::string_view closing = line.substr(0, run->indent + run->length);
      blocks.fences.push_back({line, closing, twice_encoded_size(line) + kLineBreakCost,
                               kLineBreakCost + twice_encoded_size(closing)});
      blocks.roles[i] = {Role::opening, blocks.fences.size() - 1};
    }
  }
  return blocks;
}

constexpr std::size_t kNoFence = std::numeric_limits<std::size_t>::max();

// Ordered from worst to best.
enum class CutKind : std::uint8_t { none, character, line, paragraph };

// Ending a part at some offset.
struct Cut {
  CutKind kind = CutKind::none;
  std::size_t resume = 0;        // where the next part starts, past what the cut drops
  std::size_t fence = kNoFence;  // the code block the cut falls in
};

// The text measured once, so that filling a part costs no re-encoding:
// prefix sums of the characters' costs and the best cut at every offset.
struct Layout {
  std::vector<std::size_t> cost_before;  // of the characters starting before each offset
  std::vector<Cut> cuts;
  std::vector<Fence> fences;

  std::size_t size() const { return cuts.size() - 1; }
  std::size_t cost(std::size_t from, std::size_t to) const {
    return cost_before[to] - cost_before[from];
  }

  // Keeps the better of two cuts at one offset. A cut leaving nothing to
  // follow would make an empty last part.
  void offer(std::size_t at, Cut cut) {
    if (cut.resume < size() && cut.kind > cuts[at].kind) cuts[at] = cut;
  }
};

// Fills the costs; returns where characters start.
std::vector<bool> measure(std::string_view text, Layout& layout) {
  std::vector<bool> starts(text.size() + 1, false);
  layout.cost_before.assign(text.size() + 1, 0);
  std::size_t total = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Char c = front_char(text.substr(at));
    starts[at] = true;
    total += c.cost;
    std::fill_n(layout.cost_before.begin() + static_cast<std::ptrdiff_t>(at + 1), c.length, total);
    at += c.length;
  }
  return starts;
}

// Cuts between characters, never on a fence line: half a fence is no fence.
// A line's own start is left out too, as the line break before it serves
// better.
void offer_character_cuts(const std::vector<Line>& lines, const Blocks& blocks,
                          const std::vector<bool>& starts, Layout& layout) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const LineRole& role = blocks.roles[i];
    if (role.role != Role::outside && role.role != Role::code) continue;
    const std::size_t fence = role.role == Role::code ? role.fence : kNoFence;
    for (std::size_t at = lines[i].start + 1; at < lines[i].content_end; ++at) {
      if (starts[at]) layout.offer(at, {CutKind::character, at, fence});
    }
  }
}

// Cuts at line breaks. Inside a code block only between two of its lines: a
// cut after the opening line or before the closing one would leave an empty
// block behind.
void offer_line_cuts(const std::vector<Line>& lines, const Blocks& blocks, Layout& layout) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Line& line = lines[i];
    const LineRole& role = blocks.roles[i];
    if (!line.broken || role.role == Role::opening) continue;
    if (role.role == Role::code) {
      if (i + 1 < lines.size() && blocks.roles[i + 1].role == Role::code)
        layout.offer(line.content_end, {CutKind::line, line.end + 1, role.fence});
      continue;
    }
    layout.offer(line.content_end, {CutKind::line, line.end + 1, kNoFence});
  }
}

// Cuts at blank lines between paragraphs, dropping all of them. Blank lines
// inside code blocks are code, and a run reaching the end of the text
// separates nothing.
void offer_paragraph_cuts(std::string_view text, const std::vector<Line>& lines,
                          const Blocks& blocks, Layout& layout) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const Role role = blocks.roles[i].role;
    if ((role != Role::outside && role != Role::closing) || blank(text, lines[i])) continue;
    std::size_t next = i + 1;
    while (next < lines.size() && blocks.roles[next].role == Role::outside &&
           blank(text, lines[next]))
      ++next;
    if (next == i + 1 || next == lines.size()) continue;
    layout.offer(lines[i].content_end, {CutKind::paragraph, lines[next].start, kNoFence});
  }
}

Layout layout_of(std::string_view text, MessageFormat format) {
  const std::vector<Line> lines = lines_of(text);
  Blocks blocks = code_blocks(text, lines, format);
  Layout layout;
  layout.cuts.resize(text.size() + 1);
  const std::vector<bool> starts = measure(text, layout);
  offer_character_cuts(lines, blocks, starts, layout);
  offer_line_cuts(lines, blocks, layout);
  offer_paragraph_cuts(text, lines, blocks, layout);
  layout.fences = std::move(blocks.fences);
  return layout;
}

// The text a part carries, and the fences it adds around it.
struct Piece {
  std::size_t begin = 0;
  std::size_t end = 0;
  std::size_t reopen = kNoFence;
  std::size_t close = kNoFence;
};

struct Step {
  Piece piece;
  std::size_t resume;
};

// The part starting at `begin`, whose text and fences may cost `room`: the
// rest of the text when it fits, else up to the furthest cut of the best kind
// that fits. Nothing when no cut fits at all.
std::optional<Step> next_step(const Layout& layout, std::size_t begin, std::size_t reopen,
                              std::size_t room) {
  const std::size_t opening = reopen == kNoFence ? 0 : layout.fences[reopen].reopen_cost;
  if (opening > room) return std::nullopt;
  room -= opening;
  const std::size_t end = layout.size();
  if (layout.cost(begin, end) <= room) return Step{{begin, end, reopen, kNoFence}, end};

  // Offset 0 never ends a part, so it stands for "none of this kind".
  std::array<std::size_t, 4> furthest{};
  for (std::size_t at = begin + 1; at < end && layout.cost(begin, at) <= room; ++at) {
    const Cut& cut = layout.cuts[at];
    if (cut.kind == CutKind::none) continue;
    const std::size_t closing = cut.fence == kNoFence ? 0 : layout.fences[cut.fence].close_cost;
    if (layout.cost(begin, at) + closing <= room) furthest[static_cast<std::size_t>(cut.kind)] = at;
  }
  for (const CutKind kind : {CutKind::paragraph, CutKind::line, CutKind::character}) {
    const std::size_t at = furthest[static_cast<std::size_t>(kind)];
    if (at == 0) continue;
    const Cut& cut = layout.cuts[at];
    return Step{{begin, at, reopen, cut.fence}, cut.resume};
  }
  return std::nullopt;
}

// The parts when their count is written with `width` digits; nothing when
// some part cannot hold a single character.
std::optional<std::vector<Piece>> plan(const Layout& layout, std::size_t budget,
                                       std::size_t first_reserve, std::size_t width) {
  std::vector<Piece> pieces;
  std::size_t begin = 0;
  std::size_t reopen = kNoFence;
  while (begin < layout.size()) {
    const std::size_t limit = pieces.empty() ? budget - std::min(first_reserve, budget) : budget;
    const std::size_t marking = mark_cost(pieces.size() + 1, width);
    if (marking > limit) return std::nullopt;
    const auto step = next_step(layout, begin, reopen, limit - marking);
    if (!step) return std::nullopt;
    pieces.push_back(step->piece);
    begin = step->resume;
    reopen = step->piece.close;
  }
  return pieces;
}

std::vector<std::string> render(std::string_view text, const Layout& layout,
                                const std::vector<Piece>& pieces) {
  std::vector<std::string> parts;
  parts.reserve(pieces.size());
  for (const Piece& piece : pieces) {
    std::string part;
    if (piece.reopen != kNoFence) {
      part += layout.fences[piece.reopen].opening;
      part += '\n';
    }
    part += text.substr(piece.begin, piece.end - piece.begin);
    if (piece.close != kNoFence) {
      part += '\n';
      part += layout.fences[piece.close].closing;
    }
    part += mark(parts.size() + 1, pieces.size());
    parts.push_back(std::move(part));
  }
  return parts;
}

std::vector<std::string> one_character_each(std::string_view text) {
  std::vector<std::string_view> chars;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = front_char(text.substr(at)).length;
    chars.push_back(text.substr(at, length));
    at += length;
  }
  std::vector<std::string> parts;
  parts.reserve(chars.size());
  for (const std::string_view c : chars)
    parts.push_back(std::string(c) + mark(parts.size() + 1, chars.size()));
  return parts;
}

}  // namespace

std::size_t twice_encoded_size(std::string_view text) {
  std::size_t total = 0;
  while (!text.empty()) {
    const Char c = front_char(text);
    total += c.cost;
    text.remove_prefix(c.length);
  }
  return total;
}

std::vector<std::string> split_message(std::string_view text, MessageFormat format,
                                       std::size_t budget, std::size_t first_reserve) {
  const std::size_t first_budget = budget - std::min(first_reserve, budget);
  if (text.empty() || twice_encoded_size(text) <= first_budget) return {std::string(text)};

  const Layout layout = layout_of(text, format);
  // The marks' size depends on the number of parts, known only once the text
  // is cut: widen the count until it fits the width the cutting assumed. The
  // width only grows, and no count has more digits than the text has
  // characters, so this ends.
  for (std::size_t width = 1;;) {
    const auto pieces = plan(layout, budget, first_reserve, width);
    if (!pieces) return one_character_each(text);
    const std::size_t count_width = digits(pieces->size());
    if (count_width <= width) return render(text, layout, *pieces);
    width = count_width;
  }
}

}  // namespace lark

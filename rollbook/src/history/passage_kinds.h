// The passage kinds, listed here once: the kinds the record reader gives
// passages, the search's kind filter and its order of kinds, and the kinds
// the front ends accept and list.
#ifndef ROLLBOOK_HISTORY_PASSAGE_KINDS_H_
#define ROLLBOOK_HISTORY_PASSAGE_KINDS_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace rollbook::history {

enum class PassageKind { kUser, kAssistant, kCommentary, kAgent, kTool };

// Every kind's stored name, in the order the search tool's schema and the
// reader page list them, which is PassageKind's order.
inline constexpr std::array<std::string_view, 5> kPassageKinds = {"user", "assistant", "commentary",
                                                                  "agent", "tool"};

// The name `kind` is stored under.
constexpr std::string_view kind_name(PassageKind kind) {
  return kPassageKinds[static_cast<std::size_t>(kind)];
}

// True when `name` is one of the kinds, byte for byte.
constexpr bool is_passage_kind(std::string_view name) {
  return std::find(kPassageKinds.begin(), kPassageKinds.end(), name) != kPassageKinds.end();
}

// The order of kinds among equally scored search matches: these first, in
// this order, then every other kind (tool passages) together.
inline constexpr std::array<PassageKind, 4> kSearchKindOrder = {
    PassageKind::kAssistant, PassageKind::kUser, PassageKind::kAgent, PassageKind::kCommentary};

}  // namespace rollbook::history

#endif  // ROLLBOOK_HISTORY_PASSAGE_KINDS_H_

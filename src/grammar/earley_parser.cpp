#include "grammar/earley_parser.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "grammar/room.h"

namespace corvane::grammar {

namespace {

struct ItemHash {
  template <typename I>
  std::size_t operator()(const I& i) const {
    std::size_t h = static_cast<std::uint32_t>(i.rule);
    h = h * 1000003u ^ static_cast<std::uint32_t>(i.dot);
    h = h * 1000003u ^ static_cast<std::uint32_t>(i.origin);
    return h;
  }
};

}  // namespace

GrammarError EarleyParser::budget(std::string what) const {
  return GrammarError(GrammarErrorKind::TooComplex, fmt::format("the {} is too ambiguous: {}", what_, what));
}

EarleyParser::EarleyParser(const LarkGrammar& grammar, std::string what) : what_(std::move(what)) {
  const auto n = static_cast<int>(grammar.nonterminals.size());
  goal_ = n;
  by_lhs_.resize(static_cast<std::size_t>(n) + 1);
  const auto add = [&](int lhs, std::span<const LarkGrammar::Symbol> rhs) {
    by_lhs_[lhs].push_back(static_cast<std::int32_t>(lhs_.size()));
    lhs_.push_back(lhs);
    rule_begin_.push_back(static_cast<std::uint32_t>(symbols_.size()));
    symbols_.insert(symbols_.end(), rhs.begin(), rhs.end());
  };
  const LarkGrammar::Symbol start = LarkGrammar::nonterminal(grammar.start);
  add(goal_, std::span(&start, 1));
  for (const auto& r : grammar.rules) add(r.lhs, r.rhs);
  rule_begin_.push_back(static_cast<std::uint32_t>(symbols_.size()));

  nullable_.assign(static_cast<std::size_t>(n) + 1, 0);
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t r = 0; r < lhs_.size(); ++r) {
      if (nullable_[lhs_[r]]) continue;
      bool all = true;
      for (auto k = rule_begin_[r]; k < rule_begin_[r + 1] && all; ++k)
        all = symbols_[k] < 0 && nullable_[LarkGrammar::nonterminal_index(symbols_[k])];
      if (all) {
        nullable_[lhs_[r]] = 1;
        changed = true;
      }
    }
  }
}


std::expected<EarleyParser::SetId, GrammarError> EarleyParser::initial() {
  if (initial_ != kNoSet) return initial_;
  auto set = build({Item{0, 0, kSelf}});
  if (!set) return set;
  initial_ = *set;
  return initial_;
}

std::expected<EarleyParser::SetId, GrammarError> EarleyParser::advance(
    SetId set, std::int32_t key, std::span<const int> terminals) {
  const std::uint64_t memo = (static_cast<std::uint64_t>(static_cast<std::uint32_t>(set)) << 32) |
                             static_cast<std::uint32_t>(key);
  if (auto it = scans_.find(memo); it != scans_.end()) return it->second;
  std::vector<Item> seeds;
  const Set& s = sets_[set];
  for (auto i = s.begin; i < s.end; ++i) {
    const Item& item = items_[i];
    const std::int32_t sym = next_symbol(item);
    if (sym == kEnd || sym < 0) continue;
    if (!std::binary_search(terminals.begin(), terminals.end(), sym)) continue;
    seeds.push_back({item.rule, item.dot + 1, item.origin == kSelf ? set : item.origin});
  }
  SetId next = kNoSet;
  if (!seeds.empty()) {
    auto built = build(std::move(seeds));
    if (!built) return built;
    next = *built;
  }
  scans_.emplace(memo, next);
  return next;
}

std::optional<EarleyParser::Item> EarleyParser::sole_completion(SetId set, std::int32_t nt) const {
  const Set& s = sets_[set];
  const auto begin = waiting_.begin() + s.waiting_begin, end = waiting_.begin() + s.waiting_end;
  const auto lo = std::lower_bound(begin, end, std::pair<std::int32_t, std::int32_t>{nt, -1});
  if (lo == end || lo->first != nt || (lo + 1 != end && (lo + 1)->first == nt)) return std::nullopt;
  const Item& item = items_[static_cast<std::size_t>(lo->second)];
  if (!completes_with(item)) return std::nullopt;
  return Item{item.rule, item.dot, item.origin == kSelf ? set : item.origin};
}

void EarleyParser::completing(SetId set, std::int32_t nt, std::vector<std::pair<std::int32_t, Item>>& out) {
  const Set& s = sets_[set];
  const auto begin = waiting_.begin() + s.waiting_begin, end = waiting_.begin() + s.waiting_end;
  auto& nts = origin_nts_;
  nts.assign(1, nt);
  out.clear();
  for (std::size_t i = 0; i < nts.size(); ++i) {
    auto lo = std::lower_bound(begin, end, std::pair<std::int32_t, std::int32_t>{nts[i], -1});
    for (; lo != end && lo->first == nts[i]; ++lo) {
      const Item& item = items_[static_cast<std::size_t>(lo->second)];
      out.emplace_back(nts[i], item);
      ++offered_;
      if (item.origin == kSelf && std::find(nts.begin(), nts.end(), lhs_[item.rule]) == nts.end())
        nts.push_back(lhs_[item.rule]);
    }
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.rule, a.second.dot, a.second.origin) <
           std::tie(b.first, b.second.rule, b.second.dot, b.second.origin);
  });
}

EarleyParser::SetId EarleyParser::same_origin(SetId origin, std::int32_t nt) {
  if (origin_memo_head_.size() <= static_cast<std::size_t>(origin)) origin_memo_head_.resize(sets_.size(), -1);
  for (std::int32_t at = origin_memo_head_[static_cast<std::size_t>(origin)]; at >= 0;
       at = origin_memo_[static_cast<std::size_t>(at)].next)
    if (origin_memo_[static_cast<std::size_t>(at)].nt == nt) return origin_memo_[static_cast<std::size_t>(at)].set;
  auto& entries = origin_scratch_;
  completing(origin, nt, entries);
  std::uint32_t hash = static_cast<std::uint32_t>(nt) * 0x9E3779B1u;
  for (const auto& [n, item] : entries)
    for (const std::int32_t v : {n, item.rule, item.dot, item.origin})
      hash = (hash ^ static_cast<std::uint32_t>(v)) * 0x01000193u;
  // Open addressing over the sets met first, at most half full.
  if ((origins_.size() + 1) * 2 > origin_table_.size()) {
    std::vector<std::pair<std::uint32_t, std::int32_t>> table(std::max<std::size_t>(64, origin_table_.size() * 2),
                                                              {0, -1});
    for (const auto& slot : origin_table_) {
      if (slot.second < 0) continue;
      std::size_t at = slot.first & (table.size() - 1);
      while (table[at].second >= 0) at = (at + 1) & (table.size() - 1);
      table[at] = slot;
    }
    origin_table_.swap(table);
  }
  std::size_t slot = hash & (origin_table_.size() - 1);
  SetId same = origin;
  auto& other = origin_other_;
  for (; origin_table_[slot].second >= 0; slot = (slot + 1) & (origin_table_.size() - 1)) {
    if (origin_table_[slot].first != hash) continue;
    const auto [first_nt, first] = origins_[static_cast<std::size_t>(origin_table_[slot].second)];
    if (first_nt != nt) continue;
    completing(first, nt, other);
    if (other == entries) {
      same = first;
      break;
    }
  }
  make_room(origin_memo_, 1);
  if (origin_table_[slot].second < 0) {
    make_room(origins_, 1);
    origin_table_[slot] = {hash, static_cast<std::int32_t>(origins_.size())};
    origins_.emplace_back(nt, origin);
  }
  origin_memo_.push_back({nt, same, origin_memo_head_[static_cast<std::size_t>(origin)]});
  origin_memo_head_[static_cast<std::size_t>(origin)] = static_cast<std::int32_t>(origin_memo_.size()) - 1;
  return same;
}

std::expected<EarleyParser::SetId, GrammarError> EarleyParser::build(std::vector<Item> seeds) {
  // The items and, per nonterminal, those waiting for it in this set are kept between builds,
  // so that a set of a few items allocates little; left empty however the build ends, and let
  // go when a large set made them large.
  std::vector<Item> items;
  items.swap(build_items_);
  auto& waiting = build_waiting_;
  waiting.resize(by_lhs_.size());
  struct Clear {
    EarleyParser& parser;
    std::vector<Item>& items;
    ~Clear() {
      constexpr std::size_t kKept = 1024;
      for (const std::int32_t nt : parser.build_touched_) {
        auto& waiters = parser.build_waiting_[static_cast<std::size_t>(nt)];
        if (waiters.capacity() > kKept) std::vector<std::int32_t>().swap(waiters);
        else waiters.clear();
      }
      parser.build_touched_.clear();
      for (auto* scratch : {&parser.build_shortcuts_, &parser.origin_scratch_, &parser.origin_other_})
        if (scratch->capacity() > kKept) std::vector<std::pair<std::int32_t, Item>>().swap(*scratch);
      if (parser.origin_nts_.capacity() > kKept) std::vector<std::int32_t>().swap(parser.origin_nts_);
      if (items.capacity() <= kKept) {
        items.clear();
        items.swap(parser.build_items_);
      }
    }
  } clear{*this, items};
  std::unordered_set<Item, ItemHash> seen;
  std::size_t work = 0;  // items offered, duplicates included: ambiguity shows here first
  // Most sets hold a few items: those are told apart by a scan, the hash set takes over beyond.
  constexpr std::size_t kScanned = 16;
  const auto add = [&](const Item& item) {
    ++work;
    ++offered_;
    if (items.size() < kScanned) {
      if (std::find(items.begin(), items.end(), item) != items.end()) return;
    } else {
      if (seen.empty()) seen.insert(items.begin(), items.end());
      if (!seen.insert(item).second) return;
    }
    const std::int32_t sym = next_symbol(item);
    if (sym != kEnd && sym < 0) {
      const int nt = LarkGrammar::nonterminal_index(sym);
      auto& waiters = waiting[static_cast<std::size_t>(nt)];
      if (waiters.empty()) build_touched_.push_back(nt);
      waiters.push_back(static_cast<std::int32_t>(items.size()));
    }
    items.push_back(item);
  };
  for (const auto& s : seeds) add(s);
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (items.size() > kMaxItemsPerSet)
      return std::unexpected(budget(fmt::format("one parser state holds more than {} items",
                                                kMaxItemsPerSet)));
    if (work > kMaxWorkPerSet)
      return std::unexpected(budget(fmt::format("one parser step offers more than {} items",
                                                kMaxWorkPerSet)));
    const Item item = items[i];
    const std::int32_t sym = next_symbol(item);
    if (sym == kEnd) {
      const std::int32_t lhs = lhs_[item.rule];
      if (item.origin == kSelf) {
        // Derived the empty text here: nullable, so prediction already stepped over it.
        // Those waiting now; the ones added later step over it when predicted.
        const auto& waiters = waiting[static_cast<std::size_t>(lhs)];
        for (std::size_t k = 0, n = waiters.size(); k < n; ++k) {
          const Item& w = items[static_cast<std::size_t>(waiters[k])];
          add({w.rule, w.dot + 1, w.origin});
        }
        continue;
      }
      const Set& origin = sets_[item.origin];
      auto lo = std::lower_bound(waiting_.begin() + origin.waiting_begin,
                                 waiting_.begin() + origin.waiting_end,
                                 std::pair<std::int32_t, std::int32_t>{lhs, -1});
      for (; lo != waiting_.begin() + origin.waiting_end && lo->first == lhs; ++lo) {
        const Item& w = items_[static_cast<std::size_t>(lo->second)];
        add({w.rule, w.dot + 1, w.origin == kSelf ? item.origin : w.origin});
      }
    } else if (sym < 0) {
      const int nt = LarkGrammar::nonterminal_index(sym);
      for (auto r : by_lhs_[nt]) add({r, 0, kSelf});
      if (nullable_[nt]) add({item.rule, item.dot + 1, item.origin});
    }
  }
  // Completed items did their work while the set was built; kept, they would make the sets of
  // each round of a repetition differ by the origins of the round before. Dropped, a set is
  // what the parser can still do, and equal futures share one set.
  bool accepting = false;
  for (const auto& item : items)
    if (next_symbol(item) == kEnd && item.rule == 0 &&
        (item.origin == initial_ || (initial_ == kNoSet && item.origin == kSelf)))
      accepting = true;
  // An item's origin matters only through what completing the item's nonterminal there does
  // (and the start rule's, whose completion at the first set accepts). Items take as origin the
  // first set met where completing their nonterminal does the same, so that sets differing only
  // in such origins are one set (`A x start` with a nullable x, whose items wait at x with
  // origins one round apart), and items that differ only there are one item.
  const auto same = [&](Item& item) {
    if (item.rule > 0 && item.origin != kSelf) item.origin = same_origin(item.origin, lhs_[item.rule]);
  };
  std::erase_if(items, [&](const Item& item) { return next_symbol(item) == kEnd; });
  for (auto& item : items) same(item);
  std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) {
    return std::tie(a.rule, a.dot, a.origin) < std::tie(b.rule, b.dot, b.origin);
  });
  items.erase(std::unique(items.begin(), items.end()), items.end());
  // A nonterminal that one item alone waits for here, an item that completes with it and began
  // in an earlier set, only ever completes that item, which then completes what its origin set
  // holds for it (a right recursion: "-" atom, A start). So the set keeps, for the nonterminal,
  // the item completing it completes at the origin, where that is the origin's sole item for it
  // and completes with it too, and otherwise the item itself: one step of the chain, which the
  // origin set has already taken for the rounds below it. The completions skipped have no other
  // effect, and the rounds of a right recursion hold the same items: one set, not one per round.
  for (const std::int32_t nt : build_touched_) waiting[static_cast<std::size_t>(nt)].clear();
  for (std::size_t i = 0; i < items.size(); ++i)
    if (const std::int32_t sym = next_symbol(items[i]); sym < 0)
      waiting[static_cast<std::size_t>(LarkGrammar::nonterminal_index(sym))].push_back(static_cast<std::int32_t>(i));
  auto& shortcuts = build_shortcuts_;
  shortcuts.clear();
  for (const std::int32_t nt : build_touched_) {
    const auto& waiters = waiting[static_cast<std::size_t>(nt)];
    if (waiters.size() != 1) continue;
    Item& w = items[static_cast<std::size_t>(waiters[0])];
    if (w.origin == kSelf || !completes_with(w)) continue;
    const auto below = sole_completion(w.origin, lhs_[w.rule]);
    Item last = below ? *below : w;
    same(last);
    shortcuts.emplace_back(nt, last);
    w.rule = -1;  // dropped below
  }
  std::erase_if(items, [](const Item& item) { return item.rule < 0; });
  std::sort(shortcuts.begin(), shortcuts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  // A set without shortcuts is its items (a short key stays inside the string); the others say
  // where their items end.
  std::string key(1, static_cast<char>((accepting ? 1 : 0) | (shortcuts.empty() ? 0 : 2)));
  if (!shortcuts.empty()) {
    const auto count = static_cast<std::uint32_t>(items.size());
    key.append(reinterpret_cast<const char*>(&count), sizeof count);
  }
  key.append(reinterpret_cast<const char*>(items.data()), items.size() * sizeof(Item));
  for (const auto& [nt, item] : shortcuts) {
    key.append(reinterpret_cast<const char*>(&nt), sizeof nt);
    key.append(reinterpret_cast<const char*>(&item), sizeof item);
  }
  if (auto it = index_.find(key); it != index_.end()) return it->second;
  if (items_.size() + items.size() + shortcuts.size() > kMaxItems)
    return std::unexpected(budget(fmt::format("the parser states hold more than {} items", kMaxItems)));

  const auto id = static_cast<SetId>(sets_.size());
  Set set;
  set.accepting = accepting;
  std::size_t waiters = 0;
  for (const auto& item : items) {
    const std::int32_t sym = next_symbol(item);
    if (sym >= 0) set.expected.push_back(sym);
    else ++waiters;
  }
  std::sort(set.expected.begin(), set.expected.end());
  set.expected.erase(std::unique(set.expected.begin(), set.expected.end()), set.expected.end());
  // The sets outlive the request: every allocation comes before the first change.
  make_room(items_, items.size() + shortcuts.size());
  make_room(waiting_, waiters + shortcuts.size());
  make_room(sets_, 1);
  index_.emplace(std::move(key), id);
  set.begin = static_cast<std::uint32_t>(items_.size());
  set.waiting_begin = static_cast<std::uint32_t>(waiting_.size());
  for (const auto& item : items) {
    const std::int32_t sym = next_symbol(item);
    const auto index = static_cast<std::int32_t>(items_.size());
    items_.push_back(item);
    if (sym < 0) waiting_.emplace_back(LarkGrammar::nonterminal_index(sym), index);
  }
  set.end = static_cast<std::uint32_t>(items_.size());
  // The chains' last items follow the set's own: only completion reaches them.
  for (const auto& [nt, item] : shortcuts) {
    waiting_.emplace_back(nt, static_cast<std::int32_t>(items_.size()));
    items_.push_back(item);
  }
  set.waiting_end = static_cast<std::uint32_t>(waiting_.size());
  std::sort(waiting_.begin() + set.waiting_begin, waiting_.end());
  sets_.push_back(std::move(set));
  return id;
}

namespace {
bool item_less(const EarleyParser::Sketch::Item& a, const EarleyParser::Sketch::Item& b) {
  return std::tie(a.rule, a.dot, a.origin) < std::tie(b.rule, b.dot, b.origin);
}
}  // namespace

EarleyParser::Sketch::Id EarleyParser::Sketch::of(SetId set) {
  if (auto it = of_set_.find(set); it != of_set_.end()) return it->second;
  const Set& s = parser_.sets_[set];
  std::vector<Item> items(parser_.items_.begin() + s.begin, parser_.items_.begin() + s.end);
  for (auto& item : items)
    if (item.origin == kSelf) item.origin = set;
  work_ += items.size();
  std::sort(items.begin(), items.end(), item_less);
  const Id id = intern(std::move(items), {}, s.accepting);
  of_set_.emplace(set, id);
  return id;
}

EarleyParser::Sketch::Id EarleyParser::Sketch::scan(Id state, std::span<const int> terminals) {
  const EarleyParser& p = parser_;
  std::vector<Item> items;
  std::unordered_set<Item, ItemHash> seen;
  const auto add = [&](const Item& item) {
    ++work_;
    if (seen.insert(item).second) items.push_back(item);
  };
  for (const Item& item : states_[state].items) {
    const std::int32_t sym = p.next_symbol(item);
    if (sym >= 0 && sym != kEnd && std::binary_search(terminals.begin(), terminals.end(), sym))
      add({item.rule, item.dot + 1, item.origin});
  }
  if (items.empty()) return kNone;
  const std::vector<Item>& waiters = states_[state].waiters;
  bool accepting = false;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item item = items[i];
    const std::int32_t sym = p.next_symbol(item);
    if (sym == kEnd) {
      // Only the start rule's item completes rule 0.
      if (item.rule == 0) accepting = true;
      const std::int32_t lhs = LarkGrammar::nonterminal(p.lhs_[item.rule]);
      // Derived the empty text here: nullable, so prediction already stepped over it.
      if (item.origin == kHere) continue;
      if (item.origin == kAny) {
        work_ += waiters.size();
        for (const Item& w : waiters)
          if (p.next_symbol(w) == lhs) add({w.rule, w.dot + 1, w.origin});
        continue;
      }
      const Set& origin = p.sets_[item.origin];
      auto lo = std::lower_bound(p.waiting_.begin() + origin.waiting_begin, p.waiting_.begin() + origin.waiting_end,
                                 std::pair<std::int32_t, std::int32_t>{p.lhs_[item.rule], -1});
      for (; lo != p.waiting_.begin() + origin.waiting_end && lo->first == p.lhs_[item.rule]; ++lo) {
        const Item& w = p.items_[static_cast<std::size_t>(lo->second)];
        add({w.rule, w.dot + 1, w.origin == kSelf ? item.origin : w.origin});
      }
    } else if (sym < 0) {
      const int nt = LarkGrammar::nonterminal_index(sym);
      for (auto r : p.by_lhs_[nt]) add({r, 0, kHere});
      if (p.nullable_[nt]) add({item.rule, item.dot + 1, item.origin});
    }
  }
  std::erase_if(items, [&](const Item& item) { return p.next_symbol(item) == kEnd; });
  for (auto& item : items)
    if (item.origin == kHere) item.origin = kAny;
  std::sort(items.begin(), items.end(), item_less);
  // The items that wait here join those that waited before.
  std::vector<Item> more = waiters;
  for (const Item& item : items)
    if (p.next_symbol(item) < 0) more.push_back(item);
  std::sort(more.begin(), more.end(), item_less);
  more.erase(std::unique(more.begin(), more.end()), more.end());
  return intern(std::move(items), std::move(more), accepting);
}

EarleyParser::Sketch::Id EarleyParser::Sketch::intern(std::vector<Item> items, std::vector<Item> waiters,
                                                      bool accepting) {
  std::string key(1, accepting ? '\1' : '\0');
  const std::uint32_t count = static_cast<std::uint32_t>(items.size());
  key.append(reinterpret_cast<const char*>(&count), sizeof count);
  key.append(reinterpret_cast<const char*>(items.data()), items.size() * sizeof(Item));
  key.append(reinterpret_cast<const char*>(waiters.data()), waiters.size() * sizeof(Item));
  if (auto it = index_.find(key); it != index_.end()) return it->second;
  State s;
  s.accepting = accepting;
  for (const auto& item : items)
    if (const std::int32_t sym = parser_.next_symbol(item); sym >= 0) s.expected.push_back(sym);
  std::sort(s.expected.begin(), s.expected.end());
  s.expected.erase(std::unique(s.expected.begin(), s.expected.end()), s.expected.end());
  s.items = std::move(items);
  s.waiters = std::move(waiters);
  work_ += key.size() / sizeof(Item);
  const auto id = static_cast<Id>(states_.size());
  index_.emplace(std::move(key), id);
  states_.push_back(std::move(s));
  return id;
}

}  // namespace corvane::grammar

/*
 * Checks JSON text one byte at a time with a single transition, Step, that works over any
 * container stack. JsonPrefixScanner feeds its text through Step with a StringStack, so its own
 * string of frames always holds the state after the bytes accepted so far. JsonTokenMasker runs
 * the same Step inside a trie walk over an OverlayStack, which reads the start state's frames in
 * place and keeps changed or new frames in the walk state, so one scanner state serves every token
 * path without copying its stack. Masks are cached under a key made of the scalar state and the
 * top frames.
 */
#include "grammar/json_scanner.h"

#include <fmt/format.h>

namespace corvane::grammar {

namespace {

// Indexed by JsonScalarState::literal; start_value has already matched the first letter, so
// literal_pos starts at 1.
constexpr std::string_view kLiterals[3] = {"true", "false", "null"};

bool is_json_space(std::uint8_t c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(std::uint8_t c) { return c >= '0' && c <= '9'; }
bool is_hex(std::uint8_t c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The scan's transition on one byte, over any stack that offers empty, top, set_top, push and
// pop: the exact scanner keeps a string, the mask walk a read-only base with frames above it.
template <typename Stack>
class Step {
 public:
  Step(JsonScalarState& s, Stack& stack) : s_(s), stack_(stack) {}

  // A byte a number cannot take may still end it: in "12," the digits stay in Number, then ','
  // sets Idle, complete_value closes the number as a value and idle reads ',' as a separator. So
  // "01" is refused: after the finished 0, '1' is neither a separator nor a close. A literal
  // completes a value on its last letter; any other byte fails.
  bool operator()(std::uint8_t c) {
    switch (s_.mode) {
      case JsonScalarState::String: return string(c);
      case JsonScalarState::Number:
        if (number(c)) return true;
        if (s_.mode == JsonScalarState::Number) return false;  // invalid inside the number
        if (!complete_value()) return false;
        return idle(c);  // the number ended: the same byte again, between values
      case JsonScalarState::Literal: {
        const std::string_view lit = kLiterals[s_.literal];
        if (c != static_cast<std::uint8_t>(lit[s_.literal_pos])) return false;
        if (++s_.literal_pos == lit.size()) {
          s_.mode = JsonScalarState::Idle;
          return complete_value();
        }
        return true;
      }
      default: return idle(c);
    }
  }

 private:
  // Surrogate pair progress: kMaybe after a \u escape's first digit D, kHigh inside a high
  // surrogate's digits, then a low surrogate's `\`, `u` and digits must follow.
  enum Surrogate : std::uint8_t { kNone, kMaybe, kHigh, kWantBackslash, kWantU, kLow };

  // Pending UTF-8 continuation bytes come first: the first one after a lead byte is checked
  // against the range the lead byte chose, and every later one against range 0.
  bool string(std::uint8_t c) {
    if (s_.utf8_due > 0) {
      static constexpr std::uint8_t kLo[] = {0x80, 0xA0, 0x80, 0x90, 0x80};
      static constexpr std::uint8_t kHi[] = {0xBF, 0xBF, 0x9F, 0xBF, 0x8F};
      if (c < kLo[s_.utf8_range] || c > kHi[s_.utf8_range]) return false;
      --s_.utf8_due;
      s_.utf8_range = 0;
      return true;
    }
    if (s_.hex_due > 0) return hex_digit(c);
    // After a high surrogate's four digits only a backslash may follow; the escape letter must
    // then be 'u', which moves to kLow so the next four digits are checked as a low surrogate, and
    // any other escape letter is refused.
    if (s_.surrogate == kWantBackslash) {
      if (c != '\\') return false;
      s_.escape = 1;
      s_.surrogate = kWantU;
      return true;
    }
    if (s_.escape) {
      s_.escape = 0;
      if (c == 'u') {
        s_.hex_due = 4;
        if (s_.surrogate == kWantU) s_.surrogate = kLow;
        return true;
      }
      if (s_.surrogate == kWantU) return false;
      return c == '"' || c == '/' || c == '\\' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
             c == 't';
    }
    // A key's closing quote needs an object frame still expecting a key (start_key set state 1)
    // and moves it to 2, expecting ':'; a value's closing quote completes the value instead.
    if (c == '"') {
      s_.mode = JsonScalarState::Idle;
      if (!s_.key) return complete_value();
      s_.key = 0;
      if (stack_.empty()) return false;
      const std::uint8_t top = stack_.top();
      if (!json_frame::is_object(top) || json_frame::state(top) > 1) return false;
      stack_.set_top(json_frame::kObject | 2);
      return true;
    }
    if (c == '\\') {
      s_.escape = 1;
      return true;
    }
    // JSON strings must escape ASCII control bytes below 0x20, so they are refused raw.
    if (c < 0x80) return c >= 0x20;
    // A UTF-8 lead byte: the continuation bytes due and the first one's range (no overlong
    // forms, no surrogates, nothing above U+10FFFF).
    if (c >= 0xC2 && c <= 0xDF) return s_.utf8_due = 1, true;
    if (c >= 0xE0 && c <= 0xEF) {
      s_.utf8_due = 2;
      s_.utf8_range = c == 0xE0 ? 1 : c == 0xED ? 2 : 0;
      return true;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      s_.utf8_due = 3;
      s_.utf8_range = c == 0xF0 ? 3 : c == 0xF4 ? 4 : 0;
      return true;
    }
    return false;
  }

  bool hex_digit(std::uint8_t c) {
    if (!is_hex(c)) return false;
    const int value = is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
    const int position = 4 - s_.hex_due;
    if (s_.surrogate == kLow) {
      if ((position == 0 && value != 0xD) || (position == 1 && value < 0xC)) return false;
    } else if (position == 0) {
      s_.surrogate = value == 0xD ? kMaybe : kNone;
    } else if (position == 1 && s_.surrogate == kMaybe) {
      if (value >= 0xC) return false;  // a low surrogate with no high one before it
      s_.surrogate = value >= 8 ? kHigh : kNone;
    }
    if (--s_.hex_due == 0) s_.surrogate = s_.surrogate == kHigh ? kWantBackslash : kNone;
    return true;
  }

  // True when the byte stays in the number; otherwise the mode tells: still Number means the
  // byte is invalid, Idle means the number ended before it.
  bool number(std::uint8_t c) {
    const bool digit = is_digit(c);
    const bool exp = c == 'e' || c == 'E';
    std::uint8_t& n = s_.number;
    switch (n) {
      case 0:
        if (c == '0') return n = 1, true;
        if (digit) return n = 2, true;
        return false;
      case 1:
        if (c == '.') return n = 3, true;
        if (exp) return n = 5, true;
        break;
      case 2:
        if (digit) return true;
        if (c == '.') return n = 3, true;
        if (exp) return n = 5, true;
        break;
      case 3:
        if (digit) return n = 4, true;
        return false;
      case 4:
        if (digit) return true;
        if (exp) return n = 5, true;
        break;
      case 5:
        if (c == '+' || c == '-') return n = 6, true;
        if (digit) return n = 7, true;
        return false;
      case 6:
        if (digit) return n = 7, true;
        return false;
      default:
        if (digit) return true;
        break;
    }
    s_.mode = JsonScalarState::Idle;
    return false;
  }

  // Whitespace is always taken between tokens; with no container only one top-level value may
  // start, and inside one the top frame's state decides. Object state 1, entered after a comma,
  // refuses '}', and array state 4 has no ']' case, so trailing commas are refused.
  bool idle(std::uint8_t c) {
    if (is_json_space(c)) return true;
    if (stack_.empty()) return s_.done ? false : start_value(c);
    const std::uint8_t top = stack_.top();
    const bool object = json_frame::is_object(top);
    switch (json_frame::state(top)) {
      case 0:
        if (c == '"') return start_key();
        if (c == '}') return close();
        return false;
      case 1:
        if (c == '"') return start_key();
        return false;
      case 2:
        if (c != ':') return false;
        stack_.set_top(json_frame::kObject | 4);
        return true;
      case 3:
        if (c == ']') return close();
        return start_value(c);
      case 4: return start_value(c);
      case 5:
        if (c == ',') {
          // A comma sends an object back to expecting a key and an array to expecting a value.
          stack_.set_top(object ? (json_frame::kObject | 1) : 4);
          return true;
        }
        if ((c == '}' && object) || (c == ']' && !object)) return close();
        return false;
      default: return false;
    }
  }

  bool start_key() {
    stack_.set_top(json_frame::kObject | 1);
    s_.mode = JsonScalarState::String;
    s_.key = 1;
    return true;
  }

  // The number state is what the first byte leaves: after '-' a digit is needed (0), after '0'
  // only a fraction or exponent may follow (1), after '1'..'9' more digits may (2). Containers
  // push a just-opened frame and complete nothing yet; push fails only on the overlay stack once
  // kMaxPushed frames sit above the base.
  bool start_value(std::uint8_t c) {
    switch (c) {
      case '"':
        s_.mode = JsonScalarState::String;
        s_.key = 0;
        return true;
      case '-': return s_.mode = JsonScalarState::Number, s_.number = 0, true;
      case '0': return s_.mode = JsonScalarState::Number, s_.number = 1, true;
      case '[': return stack_.push(3);
      case '{': return stack_.push(json_frame::kObject | 0);
      case 't':
      case 'f':
      case 'n':
        s_.mode = JsonScalarState::Literal;
        s_.literal = c == 't' ? 0 : c == 'f' ? 1 : 2;
        s_.literal_pos = 1;
        return true;
      default:
        if (c >= '1' && c <= '9') return s_.mode = JsonScalarState::Number, s_.number = 2, true;
        return false;
    }
  }

  // The closed container is itself a value of the frame below it or of the top level.
  bool close() {
    stack_.pop();
    return complete_value();
  }

  // At the top level a value sets done, and a second one is refused. Inside a container the frame
  // must be expecting a value (object state 4, array 3 or 4) and moves to 5, after a value.
  bool complete_value() {
    if (stack_.empty()) {
      if (s_.done) return false;
      s_.done = 1;
      return true;
    }
    const std::uint8_t top = stack_.top();
    const std::uint8_t st = json_frame::state(top);
    if (json_frame::is_object(top) ? st != 4 : (st != 3 && st != 4)) return false;
    stack_.set_top((top & json_frame::kObject) | 5);
    return true;
  }

  JsonScalarState& s_;
  Stack& stack_;
};

// Frames kept directly in the scanner's string, bottom first; Step calls top, set_top and pop only
// after checking empty.
struct StringStack {
  std::string& frames;
  bool empty() const { return frames.empty(); }
  std::uint8_t top() const { return static_cast<std::uint8_t>(frames.back()); }
  void set_top(std::uint8_t f) { frames.back() = static_cast<char>(f); }
  bool push(std::uint8_t f) {
    frames.push_back(static_cast<char>(f));
    return true;
  }
  void pop() { frames.pop_back(); }
};

// The walk's stack: the start state's frames are read in place; a frame that changes is moved
// above them first.
struct OverlayStack {
  JsonTokenMasker::WalkState& w;
  const std::string& base;
  bool empty() const { return w.pushed == 0 && w.base == 0; }
  std::uint8_t top() const {
    return w.pushed ? w.frames[w.pushed - 1] : static_cast<std::uint8_t>(base[w.base - 1]);
  }
  void set_top(std::uint8_t f) {
    if (w.pushed == 0) {
      --w.base;
      w.frames[w.pushed++] = f;
    } else {
      w.frames[w.pushed - 1] = f;
    }
  }
  bool push(std::uint8_t f) {
    // Past kMaxPushed the push fails, so the byte and every token path through it are refused.
    if (w.pushed == JsonTokenMasker::kMaxPushed) return false;
    w.frames[w.pushed++] = f;
    return true;
  }
  void pop() {
    if (w.pushed) --w.pushed;
    else --w.base;
  }
};

}  // namespace

// A failed feed leaves a partial state, so only a wholly accepted text yields a scanner.
std::optional<JsonPrefixScanner> JsonPrefixScanner::scan(std::string_view text) {
  JsonPrefixScanner scanner;
  if (!scanner.feed(text)) return std::nullopt;
  return scanner;
}

// Stops at the first byte Step refuses; the bytes before it have already changed the state.
bool JsonPrefixScanner::feed(std::string_view text) {
  StringStack stack{stack_};
  Step<StringStack> step(scalar_, stack);
  for (char c : text)
    if (!step(static_cast<std::uint8_t>(c))) return false;
  return true;
}

// In Idle the top-level value must be finished and every container closed. A top-level number is
// still in Number mode at the end of the text, so it counts when its state could end there: "12"
// and "1.5" are complete, "12." and "1e" are not, and "[1" is not because a frame is open.
bool JsonPrefixScanner::complete() const {
  switch (scalar_.mode) {
    case JsonScalarState::Idle: return stack_.empty() && scalar_.done;
    case JsonScalarState::Number: {
      const auto n = scalar_.number;
      return (n == 1 || n == 2 || n == 4 || n == 7) && stack_.empty() && !scalar_.done;
    }
    default: return false;
  }
}

bool json_text_is_complete(std::string_view text) {
  auto state = JsonPrefixScanner::scan(text);
  return state && state->complete();
}

JsonTokenMasker::JsonTokenMasker(std::shared_ptr<const TokenEnv> env)
    : JsonTokenMasker(std::make_shared<TokenIndex>(std::move(env))) {}

// One walk state per trie depth plus the start state in slot 0, sized for whichever trie is
// deeper.
JsonTokenMasker::JsonTokenMasker(std::shared_ptr<TokenIndex> index) : index_(std::move(index)) {
  scratch_.resize(std::max(index_->trie().max_depth(), index_->other_trie().max_depth()) + 1);
  index_->plain_tokens();
}

// The '+' and '=' markers keep a cut stack apart from a whole one with the same top frames: only a
// whole stack can empty out to the top level within one token.
std::string JsonTokenMasker::cache_key(const JsonPrefixScanner& state) const {
  // A token of L bytes closes at most L containers and then reads the frame below them, so
  // frames deeper than the longest token plus one cannot change the mask.
  const auto& s = state.scalar();
  std::string key{static_cast<char>(s.mode), static_cast<char>(s.key), static_cast<char>(s.escape),
                  static_cast<char>(s.hex_due), static_cast<char>(s.surrogate),
                  static_cast<char>(s.utf8_due), static_cast<char>(s.utf8_range), static_cast<char>(s.number),
                  static_cast<char>(s.literal), static_cast<char>(s.literal_pos),
                  static_cast<char>(s.done)};
  const std::string& stack = state.stack();
  const std::size_t reach = index_->trie().max_depth() + 1;
  if (stack.size() > reach) {
    key.push_back('+');
    key.append(stack, stack.size() - reach, reach);
  } else {
    key.push_back('=');
    key.append(stack);
  }
  return key;
}

// The walk starts from the scanner's state with every frame in place (base equal to the stack
// size, nothing pushed); each byte wraps the walk state it is handed in an OverlayStack over the
// same caller stack and runs one Step on it.
void JsonTokenMasker::walk(const TokenTrie& trie, const JsonPrefixScanner& state, TokenMask& mask) {
  WalkState start;
  start.scalar = state.scalar();
  start.base = static_cast<std::uint32_t>(state.stack().size());
  const std::string& base = state.stack();
  scratch_[0] = start;
  trie.walk_mask(
      scratch_,
      [&base](WalkState& w, std::uint8_t byte) {
        OverlayStack stack{w, base};
        return Step<OverlayStack>(w.scalar, stack)(byte);
      },
      mask);
}

// The returned reference points into the cache, which is emptied when a miss finds 256 masks
// there, so it stays valid only until such a later call.
const TokenMask& JsonTokenMasker::mask(const JsonPrefixScanner& state) {
  std::string key = cache_key(state);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  if (cache_.size() >= 256) cache_.clear();
  const TokenEnv& env = index_->env();
  TokenMask mask(env.vocab_size());
  const auto& s = state.scalar();
  // Inside a string with no escape, hex digit, UTF-8 byte or surrogate pending, the mask starts
  // from plain_tokens() and a walk of other_trie() adds to it; in any other state the whole trie
  // is walked from an empty mask.
  if (s.mode == JsonScalarState::String && !s.escape && s.hex_due == 0 && s.utf8_due == 0 &&
      s.surrogate == 0) {
    mask = index_->plain_tokens();
    walk(index_->other_trie(), state, mask);
  } else {
    walk(index_->trie(), state, mask);
  }
  // End of sequence is offered only once the text is complete, for example after "{}" but not
  // after "{".
  if (const auto eos = env.eos(); eos && state.complete()) mask.set(*eos);
  return cache_.emplace(std::move(key), std::move(mask)).first->second;
}

}  // namespace corvane::grammar

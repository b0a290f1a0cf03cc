#pragma once

// Reading a tokenizer.json document. The model's vocabulary and merges are most of a file
// (hundreds of thousands of entries); they are taken out while parsing, as flat lists, instead
// of becoming JSON values: a JSON tree of them costs several times the parse itself.

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::tokenizer {

// The lists keep their texts in one buffer each: a few allocations instead of one per entry.
struct ModelLists {
  struct Vocab {
    std::string text;  // all tokens, one after the other
    struct Entry {
      std::uint32_t offset;
      std::uint32_t length;
      std::uint64_t id;
    };
    std::vector<Entry> entries;  // in file order

    std::string_view token(const Entry& e) const {
      return std::string_view(text).substr(e.offset, e.length);
    }
    void add(std::string_view token, std::uint64_t id) {
      entries.push_back(
          {static_cast<std::uint32_t>(text.size()), static_cast<std::uint32_t>(token.size()), id});
      text.append(token);
    }
  };
  struct Merges {
    std::string text;
    // Either one "a b" line (second_length == kLine) or a pair of tokens stored back to back.
    static constexpr std::uint32_t kLine = 0xFFFFFFFF;
    struct Entry {
      std::uint32_t offset;
      std::uint32_t first_length;
      std::uint32_t second_length;
    };
    std::vector<Entry> entries;  // in rank order

    bool is_line(const Entry& e) const { return e.second_length == kLine; }
    std::string_view first(const Entry& e) const {
      return std::string_view(text).substr(e.offset, e.first_length);
    }
    std::string_view second(const Entry& e) const {
      return is_line(e) ? std::string_view()
                        : std::string_view(text).substr(e.offset + e.first_length, e.second_length);
    }
    void add_line(std::string_view line) {
      entries.push_back({static_cast<std::uint32_t>(text.size()),
                         static_cast<std::uint32_t>(line.size()), kLine});
      text.append(line);
    }
    void add_pair(std::string_view a, std::string_view b) {
      entries.push_back({static_cast<std::uint32_t>(text.size()),
                         static_cast<std::uint32_t>(a.size()),
                         static_cast<std::uint32_t>(b.size())});
      text.append(a);
      text.append(b);
    }
  };

  std::optional<Vocab> vocab;    // "vocab" when it is an object
  std::optional<Merges> merges;  // "merges"
};

struct TokenizerDocument {
  nlohmann::json root;  // the document; model.vocab and model.merges are null when taken out
  ModelLists model_lists;

  TokenizerDocument() = default;
  TokenizerDocument(TokenizerDocument&&) = default;
  TokenizerDocument& operator=(TokenizerDocument&&) = default;
  // Empties `root` from its leaves up: a JSON container's own destructor first moves its
  // children into a stack it allocates, which would end the process on an exhausted heap.
  ~TokenizerDocument();

  // Puts the lists back into the model's JSON (for models that read them from there).
  void restore_model_lists();
};

// Parses `text`; the error is the parser's message.
std::expected<TokenizerDocument, std::string> parse_tokenizer_json(std::string_view text);

}  // namespace corvane::tokenizer

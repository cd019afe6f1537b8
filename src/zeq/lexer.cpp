#include "zeq/lexer.h"

#include "zeq/unicode.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <system_error>

namespace zok {

namespace {

constexpr std::size_t kSpaceWidth = 1;
constexpr std::size_t kTabWidth = 4;
// The longest keyword ("checkpoint"); longer words need no lookup.
constexpr std::size_t kMaxKeywordLength = 10;
// The name of a "$" written without one.
constexpr char kUnnamedParam = '_';
// Typical scripts hold about one token per four characters.
constexpr std::size_t kCharsPerTokenGuess = 4;

// What a keyword lexes as: a kind without payload, or one of the words that
// stand as a lower-cased Ident ("knn", "metric", "vector").
struct Keyword {
  std::string_view word;
  TokenKind kind;
};

// Grouped by length so a lookup compares with a handful of words at most.
constexpr Keyword kKeywords2[] = {
    {"on", TokenKind::On}, {"or", TokenKind::Or}, {"by", TokenKind::By}, {"gc", TokenKind::Gc}};
constexpr Keyword kKeywords3[] = {
    {"and", TokenKind::And}, {"not", TokenKind::Not}, {"set", TokenKind::Set},
    {"sql", TokenKind::Sql}, {"mql", TokenKind::Mql}, {"fts", TokenKind::Fts},
    {"knn", TokenKind::Ident}};
constexpr Keyword kKeywords4[] = {
    {"drop", TokenKind::Drop}, {"join", TokenKind::Join}, {"from", TokenKind::From},
    {"true", TokenKind::True}, {"null", TokenKind::Null}, {"over", TokenKind::Over},
    {"with", TokenKind::With}};
constexpr Keyword kKeywords5[] = {
    {"order", TokenKind::Order}, {"limit", TokenKind::Limit}, {"group", TokenKind::Group},
    {"index", TokenKind::Index}, {"false", TokenKind::False}, {"begin", TokenKind::Begin},
    {"abort", TokenKind::Abort}, {"match", TokenKind::MatchKw}, {"check", TokenKind::Check},
    {"print", TokenKind::Print}};
constexpr Keyword kKeywords6[] = {
    {"select", TokenKind::Select}, {"insert", TokenKind::Insert}, {"update", TokenKind::Update},
    {"delete", TokenKind::Delete}, {"create", TokenKind::Create}, {"schema", TokenKind::Schema},
    {"filter", TokenKind::Filter}, {"having", TokenKind::Having}, {"commit", TokenKind::Commit},
    {"vacuum", TokenKind::Vacuum}, {"backup", TokenKind::Backup}, {"exists", TokenKind::Exists},
    {"metric", TokenKind::Ident}, {"vector", TokenKind::Ident}};
constexpr Keyword kKeywords7[] = {
    {"explain", TokenKind::Explain}, {"analyze", TokenKind::Analyze},
    {"against", TokenKind::Against}, {"include", TokenKind::Include}};
constexpr Keyword kKeywords8[] = {{"distinct", TokenKind::Distinct}};
constexpr Keyword kKeywords10[] = {{"checkpoint", TokenKind::Checkpoint}};

struct KeywordGroup {
  const Keyword* begin = nullptr;
  std::size_t count = 0;
};

template <std::size_t N>
constexpr KeywordGroup group(const Keyword (&words)[N]) {
  return {words, N};
}

constexpr std::array<KeywordGroup, kMaxKeywordLength + 1> kKeywordsByLength = {
    KeywordGroup{}, KeywordGroup{}, group(kKeywords2), group(kKeywords3), group(kKeywords4),
    group(kKeywords5), group(kKeywords6), group(kKeywords7), group(kKeywords8), KeywordGroup{},
    group(kKeywords10)};

const Keyword* find_keyword(std::string_view lower) {
  if (lower.size() > kMaxKeywordLength) return nullptr;
  const KeywordGroup& g = kKeywordsByLength[lower.size()];
  for (std::size_t i = 0; i < g.count; ++i) {
    const std::string_view w = g.begin[i].word;
    if (w[0] == lower[0] && std::memcmp(w.data(), lower.data(), w.size()) == 0) return &g.begin[i];
  }
  return nullptr;
}

bool is_word_char(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c) || c == '_' || c == '-';
  return is_alphabetic(c) || is_numeric(c);
}

bool is_param_char(char32_t c) {
  if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c) || c == '_';
  return is_alphabetic(c) || is_numeric(c);
}

bool is_letter_or_digit(char32_t c) { return is_alphabetic(c) || is_numeric(c); }

// Tokens are built in place at the end of the list: moving a finished token
// in would copy its text buffer once more.
class Scanner {
 public:
  explicit Scanner(Lexer& lexer) : lx_(lexer), chars_(lexer.chars), n_(lexer.chars.size()) {}

  std::vector<Token> run() {
    out_.reserve(n_ / kCharsPerTokenGuess + 1);
    std::size_t& pos = lx_.pos;
    for (;;) {
      if (pos == 0 || chars_[pos - 1] == '\n') {
        const std::size_t width = measure_blanks(pos);
        if (width != lx_.indent) {
          lx_.indent = width;
          emit(TokenKind::Indent).width = width;
          continue;
        }
      }
      if (pos >= n_) {
        emit(TokenKind::Eof);
        return std::move(out_);
      }
      const char32_t c = chars_[pos];
      switch (c) {
        case '\n':
          ++pos;
          lx_.indent = 0;
          emit(TokenKind::Newline);
          continue;
        case '#':
          while (pos < n_ && chars_[pos] != '\n') ++pos;
          continue;
        case '"':
        case '\'':
          quoted_text(c);
          continue;
        case '$':
          parameter();
          continue;
        case '!':
          if (at(pos + 1) == '=') {
            pos += 2;
            emit(TokenKind::NotEquals);
          } else {
            ++pos;
          }
          continue;
        case '<':
        case '>': {
          const bool with_eq = at(pos + 1) == '=';
          pos += with_eq ? 2 : 1;
          emit(c == '<' ? (with_eq ? TokenKind::LtEq : TokenKind::Lt)
                        : (with_eq ? TokenKind::GtEq : TokenKind::Gt));
          continue;
        }
        case '{': punct(TokenKind::LBrace); continue;
        case '}': punct(TokenKind::RBrace); continue;
        case '[': punct(TokenKind::LBracket); continue;
        case ']': punct(TokenKind::RBracket); continue;
        case '=': punct(TokenKind::Equals); continue;
        case '.': punct(TokenKind::Dot); continue;
        case ':': punct(TokenKind::Colon); continue;
        case ',': punct(TokenKind::Comma); continue;
        case '*': punct(TokenKind::Star); continue;
        default:
          break;
      }
      if (is_ascii_digit(c) || (c == '-' && is_ascii_digit(at(pos + 1)))) {
        number();
      } else if (is_ascii_letter(c) || c == '_' || c == '-' || (c >= 0x80 && is_alphabetic(c))) {
        word();
      } else {
        // Blanks, carriage returns and every character no rule takes.
        ++pos;
      }
    }
  }

 private:
  Token& emit(TokenKind kind) {
    Token& t = out_.emplace_back();
    t.kind = kind;
    return t;
  }

  // The character at `i`, or NUL past the end (NUL starts no rule that the
  // look-aheads test for).
  char32_t at(std::size_t i) const { return i < n_ ? chars_[i] : 0; }

  void punct(TokenKind kind) {
    ++lx_.pos;
    emit(kind);
  }

  std::size_t measure_blanks(std::size_t from) const {
    std::size_t width = 0;
    for (std::size_t i = from; i < n_; ++i) {
      if (chars_[i] == ' ') {
        width += kSpaceWidth;
      } else if (chars_[i] == '\t') {
        width += kTabWidth;
      } else {
        break;
      }
    }
    return width;
  }

  void quoted_text(char32_t quote) {
    std::size_t& pos = lx_.pos;
    ++pos;
    std::string& text = emit(TokenKind::Text).text;
    while (pos < n_) {
      const char32_t c = chars_[pos];
      if (c == quote) {
        ++pos;
        break;
      }
      if (c == '\n') break;
      if (c == '\\') {
        if (pos + 1 < n_) {
          // Taken literally, also a quote or a line feed (which then neither
          // ends the text nor resets the indentation).
          append_utf8(text, chars_[pos + 1]);
          pos += 2;
        } else {
          text.push_back('\\');
          ++pos;
        }
        continue;
      }
      append_utf8(text, c);
      ++pos;
    }
  }

  void parameter() {
    std::size_t& pos = lx_.pos;
    ++pos;
    std::string& name = emit(TokenKind::Param).text;
    while (pos < n_ && is_param_char(chars_[pos])) append_utf8(name, chars_[pos++]);
    if (name.empty()) name.push_back(kUnnamedParam);
  }

  void number() {
    std::size_t& pos = lx_.pos;
    const std::size_t start = pos;
    const bool negative = chars_[pos] == '-';
    if (negative) ++pos;
    // Accumulate the magnitude; past the signed range the value is 0.
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    uint64_t magnitude = 0;
    bool out_of_range = false;
    while (pos < n_ && is_ascii_digit(chars_[pos])) {
      const uint64_t digit = chars_[pos] - '0';
      if (!out_of_range) {
        if (magnitude > (limit - digit) / 10) {
          out_of_range = true;
        } else {
          magnitude = magnitude * 10 + digit;
        }
      }
      ++pos;
    }
    if (pos < n_ && chars_[pos] == '.') {
      ++pos;
      while (pos < n_ && is_ascii_digit(chars_[pos])) ++pos;
      emit(TokenKind::Float).real = read_decimal(start, pos);
      return;
    }
    int64_t value = 0;
    if (!out_of_range) {
      // -2^63 has no positive counterpart: negate in unsigned arithmetic.
      value = static_cast<int64_t>(negative ? ~magnitude + 1 : magnitude);
    }
    emit(TokenKind::Integer).integer = value;
  }

  // The correctly rounded double of the ASCII text chars_[start, end), which
  // is "-"? digits "." digits? as the number rule collected it.
  double read_decimal(std::size_t start, std::size_t end) {
    scratch_.clear();
    bool nonzero_integer_part = false;
    bool in_fraction = false;
    for (std::size_t i = start; i < end; ++i) {
      const char32_t c = chars_[i];
      if (c == '.') in_fraction = true;
      if (!in_fraction && c >= '1' && c <= '9') nonzero_integer_part = true;
      scratch_.push_back(static_cast<char>(c));
    }
    if (scratch_.back() == '.') scratch_.push_back('0');
    double value = 0.0;
    const char* first = scratch_.data();
    const char* last = first + scratch_.size();
    auto [ptr, ec] = std::from_chars(first, last, value);
    const bool negative = scratch_.front() == '-';
    if (ec == std::errc::result_out_of_range) {
      // Too large rounds to infinity, too small to zero.
      value = nonzero_integer_part ? std::numeric_limits<double>::infinity() : 0.0;
      return negative ? -value : value;
    }
    if (ec != std::errc() || ptr != last) return 0.0;
    return value;
  }

  void word() {
    std::size_t& pos = lx_.pos;
    const std::size_t start = pos;
    bool ascii = true;
    while (pos < n_ && is_word_char(chars_[pos])) {
      if (chars_[pos] >= 0x80) ascii = false;
      ++pos;
    }
    const std::size_t length = pos - start;
    const char32_t* run = chars_.data() + start;
    // Lower-casing never makes a word shorter in characters, so only words of
    // keyword length can lower-case to a keyword.
    const Keyword* keyword = nullptr;
    if (length <= kMaxKeywordLength) {
      if (ascii) {
        char lower[kMaxKeywordLength];
        for (std::size_t i = 0; i < length; ++i) {
          const char32_t ch = run[i];
          lower[i] = static_cast<char>((ch >= 'A' && ch <= 'Z') ? (ch | 0x20) : ch);
        }
        keyword = find_keyword(std::string_view(lower, length));
      } else {
        // The Kelvin sign and similar characters lower-case to ASCII letters.
        keyword = find_keyword(to_lower_full(std::u32string_view(run, length)));
      }
    }
    if (keyword != nullptr) {
      if (keyword->kind == TokenKind::Ident) {
        emit(TokenKind::Ident).text.assign(keyword->word);
      } else if (keyword->kind == TokenKind::Print) {
        print_or_printf();
      } else {
        emit(keyword->kind);
      }
      return;
    }
    std::string& text = emit(TokenKind::Ident).text;
    if (ascii) {
      text.resize(length);
      for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>(run[i]);
    } else {
      for (std::size_t i = 0; i < length; ++i) append_utf8(text, run[i]);
    }
  }

  // After "print": skip the spaces and take a lone lower-case "f" as the
  // "print f" form.
  void print_or_printf() {
    std::size_t& pos = lx_.pos;
    while (pos < n_ && chars_[pos] == ' ') ++pos;
    if (pos < n_ && chars_[pos] == 'f' && (pos + 1 == n_ || !is_letter_or_digit(chars_[pos + 1]))) {
      ++pos;
      emit(TokenKind::PrintF);
    } else {
      emit(TokenKind::Print);
    }
  }

  Lexer& lx_;
  const std::u32string& chars_;
  const std::size_t n_;
  std::vector<Token> out_;
  std::string scratch_;  // number text, reused so numbers allocate nothing
};

}  // namespace

Lexer Lexer::from_utf8(std::string_view script) {
  Lexer lexer;
  lexer.chars = decode_utf8(script);
  return lexer;
}

std::vector<Token> lex_script(Lexer& lexer) { return Scanner(lexer).run(); }

std::vector<Token> lex_script(std::string_view script) {
  Lexer lexer = Lexer::from_utf8(script);
  return lex_script(lexer);
}

}  // namespace zok

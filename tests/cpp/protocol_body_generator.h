#pragma once
// Random block bodies for the tests of the body readers: object literals (JSON or the forgiving
// notation, sometimes broken), the line form, and lines that a cut at their end changes.
#include <iterator>
#include <random>
#include <string>
#include <string_view>

namespace tolvane::protocol::testing {

class BodyGenerator {
 public:
  explicit BodyGenerator(std::mt19937& rng) : rng_(rng) {}

  // An object literal, JSON or the forgiving notation, sometimes broken.
  std::string literal_body() { return object(0); }

  // The line form: key lines, nested blocks, dash lists and bracketed values over several lines.
  std::string line_body() {
    std::string text;
    for (int n = pick(1, 8); n > 0; --n) key_line(text, 0, 0);
    return text;
  }

  // Lines of either form that a cut at their end changes: brackets, strings and calls left open,
  // exponents without digits, keys without values, dash items with brackets and the lines under
  // them, stray closers, at assorted indentations; after a "{" line one time in three.
  std::string fragment_body() {
    static constexpr std::string_view kLines[] = {
        "a: [", "a: {", "b: 1e", "c: 2E-", "d: 3e+", "1e", "-4E", "x: [1, 2e", "key",
        "key: \"open", "more\" tail", "\"k\": 1,", "\"k2\"", "\"k3\":", "v,", "1,", "f(x: 1,",
        "y: 2)", "g(", ")", "]", "}", "],", "},", "- {a: 1", "b: 2", "- [", "- 1", "- [1, 2",
        "- {q: 1}", "- k: v", "- k:", "-", "e:", "{", "[", "x = 1", "'q'", "n: -", "m: hello w",
        "{a: \"x\ny\", b: [1", "z: [{a: 1},", "text, with: colon", "p: (q", "r: [1e", "3e-",
        "\"s\": \"t\",", "w: f(a: 1e", "note: see (x)", "u: \"\\u00", "t: [\"a\",", "\xFF",
        "{\"a\": 1, \"b\":", "  ", "c:d", ": x", "=y", "} \"z", "\"open", "- {x y", "- [:",
        "- {1}", "e:\n  - {x y\n    b: 2", "e:\n  - {a: 1\n    b: 2\n    }",
        "e:\n  - [\n    - 1\n    ]", "e:\n  - [1, {\n    - 2", "e:\n  - {1}\n    c: 3",
        "e:\n  - [:\n    - 3", "x: \"\xE2\x82\n\xE2\x82"};
    std::string text = pick(0, 2) == 0 ? "{\n" : "";
    for (int n = pick(1, 14); n > 0; --n) {
      text += std::string(static_cast<std::size_t>(2 * pick(0, 2)), ' ');
      text += kLines[pick(0, static_cast<int>(std::size(kLines)) - 1)];
      text += chance(0.1) ? "\r\n" : "\n";
    }
    if (chance(0.5)) text.pop_back();
    return text;
  }

 private:
  int pick(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }
  bool chance(double p) { return std::bernoulli_distribution(p)(rng_); }

  std::string key() {
    static constexpr std::string_view kKeys[] = {"a", "name", "\"quoted key\"", "b_2", "a",
                                                 "items", "'x'", "città"};
    return std::string(kKeys[pick(0, 7)]);
  }

  std::string separator() {
    static constexpr std::string_view kSeparators[] = {", ", ",", ",\n  ", " ", ",, ", "\n"};
    return std::string(kSeparators[pick(0, 5)]);
  }

  std::string scalar() {
    static constexpr std::string_view kScalars[] = {
        "12", "-3.5", "1e5", "2.5E-3", "\"a, b\"", "\"line\\nnext \\u00e9\"", "'single'",
        "true", "false", "null", "hello world", "\"ça ✓\"", "\"cut \\u00", "0.", "-",
        "\"esc \\\" quote, comma\"", "word,", ")", "}", ":", "\xFF"};
    return std::string(kScalars[pick(0, 20)]);
  }

  std::string value(int depth) {
    const int kind = depth > 2 ? 0 : pick(0, 9);
    if (kind <= 4) return scalar();
    if (kind <= 6) return object(depth + 1);
    if (kind <= 8) return array(depth + 1);
    std::string call = "fn(";
    for (int n = pick(0, 3); n > 0; --n) call += key() + ": " + value(depth + 1) + separator();
    return call + (chance(0.9) ? ")" : "");
  }

  std::string object(int depth) {
    std::string text = "{";
    for (int n = pick(0, 8); n > 0; --n) {
      text += key() + (chance(0.8) ? ": " : " = ") + value(depth) + separator();
    }
    return text + (chance(0.9) ? "}" : "");
  }

  std::string array(int depth) {
    std::string text = "[";
    for (int n = pick(0, 8); n > 0; --n) text += value(depth) + separator();
    return text + (chance(0.9) ? "]" : "");
  }

  void key_line(std::string& text, std::size_t indent, int depth) {
    const std::string pad(indent, ' ');
    const int kind = depth > 2 ? 0 : pick(0, 6);
    if (kind <= 2) {
      text += pad + key() + ": " + scalar() + "\n";
    } else if (kind == 3) {
      // A bracketed value spread over several lines.
      text += pad + key() + ": [\n";
      for (int n = pick(0, 10); n > 0; --n) text += pad + "  " + value(depth + 1) + ",\n";
      if (chance(0.9)) text += pad + "]\n";
    } else if (kind == 4) {
      text += pad + key() + ":\n";
      for (int n = pick(1, 4); n > 0; --n) key_line(text, indent + 2, depth + 1);
    } else if (kind == 5) {
      text += pad + key() + ":\n";
      for (int n = pick(1, 5); n > 0; --n) {
        text += pad + "  - " + (chance(0.5) ? scalar() : value(depth + 1)) + "\n";
      }
    } else {
      text += pad + key() + ": " + object(depth + 1) + "\n";
    }
  }

  std::mt19937& rng_;
};

}  // namespace tolvane::protocol::testing

#include "tomlx/edit.hpp"

#include <cstddef>
#include <vector>

#include "base/utf8.hpp"

namespace hivekit::tomlx {

namespace {

constexpr size_t kRoot = static_cast<size_t>(-1);

enum class Kind { kBlank, kComment, kHeader, kKeyValue };

// One statement of the text: a blank line, a comment line, a table header or
// a key with its value (which may run over several lines). Its bytes include
// its line break.
struct Stmt {
  Kind kind = Kind::kBlank;
  size_t begin = 0;
  size_t end = 0;
  bool array = false;             // a header [[...]]
  std::vector<std::string> path;  // a header's table; a key's full path from the top
  size_t section = kRoot;         // the header whose table the statement is in
};

bool IsBareKeyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

bool AppendUtf8(std::string& out, unsigned long cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  AppendRune(out, static_cast<char32_t>(cp));
  return true;
}

// Splits a text that toml++ has accepted into statements. Anything it does not
// recognise makes it give up (nullopt), and the caller rewrites instead: a key
// misread here would cut the wrong lines.
class Scanner {
 public:
  Scanner(std::string_view text, size_t start) : t_(text), i_(start) {}

  std::optional<std::vector<Stmt>> Run() {
    std::vector<Stmt> out;
    std::vector<std::string> table;
    size_t section = kRoot;
    while (i_ < t_.size()) {
      Stmt s;
      s.begin = i_;
      SkipBlanks();
      if (AtLineEnd()) {
        s.kind = Kind::kBlank;
        EndLine();
      } else if (Peek() == '#') {
        s.kind = Kind::kComment;
        if (!EndLine()) return std::nullopt;
      } else if (Peek() == '[') {
        s.kind = Kind::kHeader;
        ++i_;
        if (Peek() == '[') {
          s.array = true;
          ++i_;
        }
        auto key = Key();
        if (!key || Peek() != ']') return std::nullopt;
        ++i_;
        if (s.array) {
          if (Peek() != ']') return std::nullopt;
          ++i_;
        }
        if (!EndLine()) return std::nullopt;
        s.path = *key;
        table = *key;
        section = out.size();
      } else {
        s.kind = Kind::kKeyValue;
        auto key = Key();
        if (!key || Peek() != '=') return std::nullopt;
        ++i_;
        if (!SkipValue() || !EndLine()) return std::nullopt;
        s.path = table;
        s.path.insert(s.path.end(), key->begin(), key->end());
      }
      s.section = section;
      s.end = i_;
      out.push_back(std::move(s));
    }
    return out;
  }

 private:
  char Peek(size_t k = 0) const { return i_ + k < t_.size() ? t_[i_ + k] : '\0'; }
  bool StartsHere(std::string_view s) const { return t_.substr(i_, s.size()) == s; }
  void SkipBlanks() {
    while (Peek() == ' ' || Peek() == '\t') ++i_;
  }
  bool AtLineEnd() const {
    return i_ >= t_.size() || Peek() == '\n' || (Peek() == '\r' && Peek(1) == '\n');
  }
  void SkipComment() {
    while (i_ < t_.size() && t_[i_] != '\n' && !(t_[i_] == '\r' && Peek(1) == '\n')) ++i_;
  }
  // Past blanks, a comment and the line break; false when something else
  // stands on the line.
  bool EndLine() {
    SkipBlanks();
    if (Peek() == '#') SkipComment();
    if (i_ >= t_.size()) return true;
    if (StartsHere("\r\n")) {
      i_ += 2;
      return true;
    }
    if (Peek() == '\n') {
      ++i_;
      return true;
    }
    return false;
  }

  std::optional<std::vector<std::string>> Key() {
    std::vector<std::string> parts;
    for (;;) {
      SkipBlanks();
      if (Peek() == '"') {
        auto part = BasicString();
        if (!part) return std::nullopt;
        parts.push_back(std::move(*part));
      } else if (Peek() == '\'') {
        size_t close = t_.find_first_of("'\n", i_ + 1);
        if (close == std::string_view::npos || t_[close] != '\'') return std::nullopt;
        parts.emplace_back(t_.substr(i_ + 1, close - i_ - 1));
        i_ = close + 1;
      } else {
        size_t from = i_;
        while (IsBareKeyChar(Peek())) ++i_;
        if (i_ == from) return std::nullopt;
        parts.emplace_back(t_.substr(from, i_ - from));
      }
      SkipBlanks();
      if (Peek() != '.') return parts;
      ++i_;
    }
  }

  // A quoted key's text with its escapes resolved.
  std::optional<std::string> BasicString() {
    ++i_;
    std::string out;
    for (;;) {
      if (i_ >= t_.size() || Peek() == '\n') return std::nullopt;
      char c = t_[i_++];
      if (c == '"') return out;
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= t_.size()) return std::nullopt;
      char e = t_[i_++];
      switch (e) {
        case 'b':
          out += '\b';
          break;
        case 't':
          out += '\t';
          break;
        case 'n':
          out += '\n';
          break;
        case 'f':
          out += '\f';
          break;
        case 'r':
          out += '\r';
          break;
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case 'u':
        case 'U': {
          size_t digits = e == 'u' ? 4 : 8;
          if (i_ + digits > t_.size()) return std::nullopt;
          unsigned long cp = 0;
          for (size_t k = 0; k < digits; ++k) {
            char h = t_[i_ + k];
            int v = h >= '0' && h <= '9'   ? h - '0'
                    : h >= 'a' && h <= 'f' ? h - 'a' + 10
                    : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                           : -1;
            if (v < 0) return std::nullopt;
            cp = cp * 16 + static_cast<unsigned long>(v);
          }
          i_ += digits;
          if (!AppendUtf8(out, cp)) return std::nullopt;
          break;
        }
        default:  // an escape this scanner does not know: not its file to cut
          return std::nullopt;
      }
    }
  }

  bool SkipString() {
    const char q = Peek();
    const std::string_view delim = q == '"' ? "\"\"\"" : "'''";
    if (StartsHere(delim)) {
      i_ += 3;
      while (i_ < t_.size()) {
        if (q == '"' && Peek() == '\\') {
          i_ += 2;
          continue;
        }
        if (StartsHere(delim)) {
          i_ += 3;
          // Up to two more quotes next to the delimiter belong to the string.
          for (int extra = 0; extra < 2 && Peek() == q; ++extra) ++i_;
          return true;
        }
        ++i_;
      }
      return false;
    }
    ++i_;
    while (i_ < t_.size() && Peek() != '\n') {
      if (q == '"' && Peek() == '\\') {
        i_ += 2;
        continue;
      }
      if (t_[i_++] == q) return true;
    }
    return false;
  }

  // Past a value: strings, arrays and inline tables (which may run over lines
  // and hold comments) and bare scalars, up to the comment or line break that
  // ends it.
  bool SkipValue() {
    SkipBlanks();
    int depth = 0;
    while (i_ < t_.size()) {
      const char c = Peek();
      if (c == '"' || c == '\'') {
        if (!SkipString()) return false;
      } else if (c == '[' || c == '{') {
        ++depth;
        ++i_;
      } else if (c == ']' || c == '}') {
        if (--depth < 0) return false;
        ++i_;
      } else if (c == '#') {
        if (depth == 0) return true;
        SkipComment();
      } else if (AtLineEnd()) {
        if (depth == 0) return true;
        i_ += c == '\r' ? 2 : 1;
      } else {
        ++i_;
      }
    }
    return depth == 0;
  }

  std::string_view t_;
  size_t i_;
};

class Editor {
 public:
  Editor(std::string_view text, std::vector<Stmt> stmts, size_t bom, std::string_view table)
      : t_(text), s_(std::move(stmts)), cut_(s_.size(), false), bom_(bom), table_(table) {
    size_t nl = text.find('\n');
    eol_ = nl != std::string_view::npos && nl > 0 && text[nl - 1] == '\r' ? "\r\n" : "\n";
  }

  // Marks the statements of entry `name`; false when the table is held in
  // a form that lines cannot be cut from.
  bool Locate(std::string_view name) {
    for (size_t i = 0; i < s_.size(); ++i) {
      const Stmt& st = s_[i];
      if (st.kind == Kind::kHeader) {
        if (IsTable(st.path) && st.array) return false;
        if (OfEntry(st.path, name)) {
          MarkSection(i);
          if (!home_) home_ = i;
        }
      } else if (st.kind == Kind::kKeyValue) {
        if (IsTable(st.path)) return false;  // <table> = { ... } or not a table at all
        bool in_own_table = st.section != kRoot && OfEntry(s_[st.section].path, name);
        if (OfEntry(st.path, name) && !in_own_table) {
          cut_[i] = true;
          if (!first_key_) first_key_ = i;
        }
      }
    }
    MarkSandwiched();
    return true;
  }

  // Cuts [<table>] headers left holding no key.
  void DropEmptyTables() {
    for (size_t i = 0; i < s_.size(); ++i) {
      if (s_[i].kind != Kind::kHeader || !IsTable(s_[i].path)) continue;
      bool keys = false;
      for (size_t j = i + 1; j < s_.size() && s_[j].kind != Kind::kHeader; ++j)
        if (s_[j].kind == Kind::kKeyValue && !cut_[j]) keys = true;
      if (!keys) cut_[i] = true;
    }
  }

  std::string Removed() {
    TidyBlankLines(std::nullopt);
    return Output(Kept().size() + 1, "", false);
  }

  std::string Put(std::string_view entry) {
    std::string block;
    for (char c : entry) {
      if (c == '\n')
        block += eol_;
      else
        block += c;
    }
    if (home_) {
      // In place of the run that held the entry's own table.
      size_t run_end = *home_;
      while (run_end + 1 < s_.size() && cut_[run_end + 1]) ++run_end;
      TidyBlankLines(*home_);
      std::vector<size_t> kept = Kept();
      size_t pos = 0;
      while (pos < kept.size() && kept[pos] < run_end) ++pos;
      return Output(pos, block, false);
    }
    TidyBlankLines(std::nullopt);
    std::vector<size_t> kept = Kept();
    std::optional<size_t> anchor;  // a section, kRoot for the top
    if (first_key_) {
      anchor = s_[*first_key_].section;
    } else {
      for (size_t i : kept)
        if (UnderTable(s_[i].path) &&
            (s_[i].kind == Kind::kHeader || s_[i].kind == Kind::kKeyValue))
          anchor = s_[i].section;
    }
    size_t pos = anchor ? SectionEnd(kept, *anchor) : kept.size();
    return Output(pos, block, true);
  }

 private:
  bool IsTable(const std::vector<std::string>& path) const {
    return path.size() == 1 && path[0] == table_;
  }
  bool UnderTable(const std::vector<std::string>& path) const {
    return !path.empty() && path[0] == table_;
  }
  bool OfEntry(const std::vector<std::string>& path, std::string_view name) const {
    return path.size() >= 2 && path[0] == table_ && path[1] == name;
  }

  size_t NextHeader(size_t i) const {
    size_t next = i + 1;
    while (next < s_.size() && s_[next].kind != Kind::kHeader) ++next;
    return next;
  }

  // The header and the body of its table: its keys, the comments among them,
  // and the comments right after the last key unless they lead straight into
  // the next header (those are that header's). Comments after a blank line
  // may introduce whatever follows: they stay.
  void MarkSection(size_t header) {
    size_t next = NextHeader(header);
    size_t last = header;
    for (size_t j = header + 1; j < next; ++j)
      if (s_[j].kind == Kind::kKeyValue) last = j;
    size_t k = last + 1;
    while (k < next && s_[k].kind == Kind::kComment) ++k;
    if (k > last + 1 && !(k == next && next < s_.size())) last = k - 1;
    for (size_t j = header; j <= last; ++j) cut_[j] = true;
  }

  // Blank and comment lines with the entry's lines on both sides are the
  // entry's.
  void MarkSandwiched() {
    std::optional<size_t> prev;
    for (size_t i = 0; i < s_.size(); ++i) {
      if (!cut_[i]) continue;
      if (prev && *prev + 1 < i) {
        bool gap = true;
        for (size_t j = *prev + 1; j < i && gap; ++j)
          gap = s_[j].kind == Kind::kBlank || s_[j].kind == Kind::kComment;
        if (gap)
          for (size_t j = *prev + 1; j < i; ++j) cut_[j] = true;
      }
      prev = i;
    }
  }

  // After a cut, one blank line stays between what came before and what
  // follows; a cut that ends the file takes the blank lines before it. The run
  // holding `keep` is replaced rather than cut: its surroundings stay.
  void TidyBlankLines(std::optional<size_t> keep) {
    const size_t n = s_.size();
    for (size_t a = 0; a < n; ++a) {
      if (!cut_[a] || (a > 0 && cut_[a - 1])) continue;
      size_t b = a;
      while (b + 1 < n && cut_[b + 1]) ++b;
      if (keep && a <= *keep && *keep <= b) continue;
      size_t j = b + 1;
      while (j < n && s_[j].kind == Kind::kBlank) ++j;
      bool blank_before = a == 0 || s_[a - 1].kind == Kind::kBlank;
      if (j == n) {
        for (size_t k = b + 1; k < n; ++k) cut_[k] = true;
        for (size_t k = a; k > 0 && s_[k - 1].kind == Kind::kBlank; --k) cut_[k - 1] = true;
      } else if (blank_before) {
        for (size_t k = b + 1; k < j; ++k) cut_[k] = true;
      }
      a = b;
    }
  }

  std::vector<size_t> Kept() const {
    std::vector<size_t> kept;
    for (size_t i = 0; i < s_.size(); ++i)
      if (!cut_[i]) kept.push_back(i);
    return kept;
  }

  // Where a table ends among the kept statements: after its last key (or its
  // header) and the comments right after it that do not lead into the next
  // header. The top table without keys ends before the blank lines and
  // comments that open the first header.
  size_t SectionEnd(const std::vector<size_t>& kept, size_t section) const {
    std::optional<size_t> last;
    size_t next = kept.size();
    for (size_t p = 0; p < kept.size(); ++p) {
      const Stmt& st = s_[kept[p]];
      if (st.kind == Kind::kHeader) {
        if (kept[p] == section) {
          last = p;
          continue;
        }
        if (st.section != section && (last || section == kRoot)) {
          next = p;
          break;
        }
      }
      if (st.section == section && st.kind == Kind::kKeyValue) last = p;
    }
    if (!last) {
      size_t p = next;
      while (p > 0 && s_[kept[p - 1]].kind == Kind::kComment) --p;
      while (p > 0 && s_[kept[p - 1]].kind == Kind::kBlank) --p;
      return p;
    }
    size_t p = *last + 1;
    while (p < next && s_[kept[p]].kind == Kind::kComment) ++p;
    if (p > *last + 1 && !(p == next && next < kept.size())) return p;
    return *last + 1;
  }

  // The kept statements with `block` before kept[pos] (pos past the end: at
  // the end; pos beyond that: nowhere). `separate` puts a blank line on each
  // side of the block where there is none.
  std::string Output(size_t pos, std::string_view block, bool separate) const {
    std::vector<size_t> kept = Kept();
    std::string out(t_.substr(0, bom_));
    for (size_t p = 0; p <= kept.size(); ++p) {
      if (p == pos) {
        if (p > 0) {
          const Stmt& prev = s_[kept[p - 1]];
          if (t_[prev.end - 1] != '\n') out += eol_;
          if (separate && prev.kind != Kind::kBlank) out += eol_;
        }
        out += block;
        if (separate && p < kept.size() && s_[kept[p]].kind != Kind::kBlank) out += eol_;
      }
      if (p < kept.size()) out += t_.substr(s_[kept[p]].begin, s_[kept[p]].end - s_[kept[p]].begin);
    }
    return out;
  }

  std::string_view t_;
  std::vector<Stmt> s_;
  std::vector<bool> cut_;
  size_t bom_;
  std::string_view table_;
  std::string eol_;
  std::optional<size_t> home_;       // the first header of the entry's own tables
  std::optional<size_t> first_key_;  // the first key holding it outside them
};

std::optional<Editor> Open(std::string_view text, std::string_view table) {
  const size_t bom = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  auto stmts = Scanner(text, bom).Run();
  if (!stmts) return std::nullopt;
  return Editor(text, std::move(*stmts), bom, table);
}

}  // namespace

std::optional<std::string> RemoveEntry(std::string_view text, std::string_view table,
                                       std::string_view name, bool drop_empty) {
  auto editor = Open(text, table);
  if (!editor || !editor->Locate(name)) return std::nullopt;
  if (drop_empty) editor->DropEmptyTables();
  return editor->Removed();
}

std::optional<std::string> PutEntry(std::string_view text, std::string_view table,
                                    std::string_view name, std::string_view entry) {
  auto editor = Open(text, table);
  if (!editor || !editor->Locate(name)) return std::nullopt;
  return editor->Put(entry);
}

}  // namespace hivekit::tomlx

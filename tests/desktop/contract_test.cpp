// The two copies of the bridge contract agree: the shell's header and the page's TypeScript
// declaration (interface CorvantaBridge under ui/src). The injected bridge itself is checked
// against the header in the real window (window_test.cpp).

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "app/desktop/bridge_contract.hpp"
#include "support/sandbox.hpp"

#ifndef CORVANTA_SOURCE_DIR
// Left empty when the build defines no source directory, so the search below starts from the
// relative path ui/src under the working directory.
#define CORVANTA_SOURCE_DIR ""
#endif

namespace corvanta::desktop {
namespace {

namespace fs = std::filesystem;
using MemberSet = std::set<std::pair<std::string, std::string>>;

// The members of `interface CorvantaBridge { ... }` and of its object-typed members, with the
// kind the page sees: "function" (a method, or an arrow-typed property) or "object".
MemberSet members_of_declaration(const std::string& ts) {
  // Stays empty when the text has no interface CorvantaBridge, so a missing declaration compares
  // unequal to any non-empty member list.
  MemberSet out;
  auto start = ts.find("interface CorvantaBridge");
  if (start == std::string::npos) return out;
  start = ts.find('{', start);
  struct Scope {
    char open;
    bool members;        // its entries are members (the interface, or an object member's type)
    std::string prefix;  // "notification." inside that member's type
  };
  // The stack starts with the interface's own brace. Parsing ends when that brace is popped, so
  // text after the interface is never read.
  std::vector<Scope> stack{{'{', true, ""}};
  bool expecting = true;      // the next identifier names a member
  bool after_colon = false;   // a member name and ':' were just read
  std::string last_member;
  for (std::size_t i = start + 1; i < ts.size() && !stack.empty(); ++i) {
    const char c = ts[i];
    // Comments are skipped whole, so braces or parentheses inside them never change the nesting.
    if (c == '/' && i + 1 < ts.size() && ts[i + 1] == '/') {
      i = ts.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (c == '/' && i + 1 < ts.size() && ts[i + 1] == '*') {
      i = ts.find("*/", i);
      if (i == std::string::npos) break;
      // Steps onto the closing '/', and the loop's ++i moves past it.
      ++i;
      continue;
    }
    // A quoted literal is skipped to the next matching quote, so its brackets do not count.
    if (c == '"' || c == '\'' || c == '`') {
      i = ts.find(c, i + 1);
      if (i == std::string::npos) break;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    Scope& top = stack.back();
    // The first non-space character after "name:" sets the member's kind. '{' makes it an object
    // whose own entries are read with the "name." prefix. '(' starts an arrow type, so it counts
    // as a function, as in "b: (x) => void". Anything else is a value.
    if (after_colon) {
      after_colon = false;
      if (c == '{') {
        out.insert({last_member, "object"});
        stack.push_back({'{', true, last_member + "."});
        expecting = true;
        continue;
      }
      out.insert({last_member, c == '(' ? "function" : "value"});
    }
    // Brackets that are not an object member's type open a scope whose contents are ignored, so
    // parameter names and type arguments are never taken for members.
    if (c == '{' || c == '(' || c == '[' || c == '<') {
      stack.push_back({c, false, ""});
      continue;
    }
    // '>' closes only an open '<', so the '>' of an arrow "=>" outside angle brackets leaves the
    // nesting alone.
    if (c == '}' || c == ')' || c == ']' || (c == '>' && top.open == '<')) {
      stack.pop_back();
      continue;
    }
    if (!top.members) continue;
    if (c == ';' || c == ',') {
      expecting = true;
      continue;
    }
    // Only an identifier at the start of an entry names a member. Type words after the ':', such
    // as "void", arrive while expecting is false.
    if (expecting && (std::isalpha(static_cast<unsigned char>(c)) || c == '_' || c == '$')) {
      std::size_t end = i;
      while (end < ts.size() && (std::isalnum(static_cast<unsigned char>(ts[end])) || ts[end] == '_' || ts[end] == '$')) ++end;
      last_member = top.prefix + ts.substr(i, end - i);
      // Steps back one place so the loop's ++i lands just after the identifier.
      i = end - 1;
      // Skips '?' as well as whitespace, so "args?:" and "title?: string" are read like required
      // members.
      std::size_t next = ts.find_first_not_of(" \t\r\n?", end);
      expecting = false;
      // A '(' or '<' right after the name marks a method, including a generic one such as
      // onDrop<T>(...).
      if (next != std::string::npos && (ts[next] == '(' || ts[next] == '<')) {
        out.insert({last_member, "function"});
      } else if (next != std::string::npos && ts[next] == ':') {
        after_colon = true;
        // Consumes the ':', so the next character read is the start of the member's type.
        i = next;
      }
    }
  }
  return out;
}

TEST(BridgeContract, TheParserReadsMethodsObjectsAndArrowProperties) {
  const std::string ts = R"(
    /** a {comment} with ( */
    export interface CorvantaBridge {
      invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>;
      // another
      openDialog(o: { multiple: boolean; title?: string }): Promise<string | null>;
      nested: { a(): void; b: (x: { y: number }) => void };
      onDrop<T>(h: (e: T) => void): Promise<() => void>
    })";
  // The braces in the leading block comment are never read, because the search starts at the
  // interface. The last member has no ';' before the closing brace. Parameter object types such as
  // { multiple: boolean } give no members.
  EXPECT_EQ(members_of_declaration(ts), (MemberSet{{"invoke", "function"},
                                                   {"openDialog", "function"},
                                                   {"nested", "object"},
                                                   {"nested.a", "function"},
                                                   {"nested.b", "function"},
                                                   {"onDrop", "function"}}));
}

TEST(BridgeContract, ThePagesDeclarationHasTheShellsMembers) {
  const fs::path src = fs::path(CORVANTA_SOURCE_DIR) / "ui" / "src";
  std::vector<fs::path> declaring;
  // A missing ui/src directory gives no declaring files, and the test is then skipped instead of
  // failing.
  if (fs::is_directory(src)) {
    for (const auto& entry : fs::recursive_directory_iterator(src)) {
      const auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".ts" && ext != ".tsx")) continue;
      if (test::read_file(entry.path()).find("interface CorvantaBridge") != std::string::npos) {
        declaring.push_back(entry.path());
      }
    }
  }
  if (declaring.empty()) GTEST_SKIP() << "no front end in ui/src declares interface CorvantaBridge yet";
  // Requires exactly one declaration. With two, it would be unclear which copy the page uses.
  ASSERT_EQ(declaring.size(), 1u) << "the page declares the bridge more than once";

  MemberSet shell;
  // The shell's side is built from the header table as (path, type) pairs, in the same form the
  // parser produces.
  for (const auto& m : bridge::kMembers) shell.insert({std::string(m.path), std::string(m.type)});
  EXPECT_EQ(members_of_declaration(test::read_file(declaring[0])), shell) << declaring[0];
}

}  // namespace
}  // namespace corvanta::desktop

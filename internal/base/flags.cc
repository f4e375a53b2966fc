/*
 * Defines, parses and lists command-line flags. Each definition adds a Flag to a map sorted by
 * name and records where its value lives; Parse then lets ParseOne consume arguments by advancing
 * a shared index, and what remains becomes Args(). Fail turns a bad argument into printed output
 * plus an error that IsFlagError recognises. Flags must be defined before Parse, since a name not
 * in the map is rejected.
 */
#include "internal/base/flags.h"

#include <cstdlib>
#include <iostream>
#include <optional>

#include "internal/base/strings.h"

namespace dovevav::base {

const Error kErrHelp = Error::Sentinel("flag: help requested");

namespace {

// The identity behind every parse failure; the failure's own text is the message.
const Error kErrBadFlag = Error::Sentinel("bad flag");

// The spellings strconv.ParseBool accepts.
std::optional<bool> ParseBool(std::string_view s) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

}  // namespace

bool IsFlagError(const Error& err) { return Is(err, kErrBadFlag); }

// is_bool decides which of str and boolean is in use. That pointer leads either to the own_ field
// here or to the caller's variable, so ParseOne stores a value the same way for both.
struct FlagSet::Flag {
  std::string name;
  std::string usage;
  bool is_bool = false;
  std::string def_text;  // the default as the flag list shows it
  std::string* str = nullptr;
  bool* boolean = nullptr;
  bool set = false;
  // Storage for flags defined without caller storage.
  std::string own_str;
  bool own_bool = false;
};

FlagSet::FlagSet(std::string name) : name_(std::move(name)), out_(&std::cerr) {}
FlagSet::~FlagSet() = default;

// The Flag sits on the heap behind a unique_ptr, so the reference returned here, and pointers to
// its own_ fields, stay valid as more flags are added.
FlagSet::Flag& FlagSet::Define(std::string name, std::string usage) {
  if (flags_.count(name) != 0) {
    std::cerr << name_ << " flag redefined: " << name << "\n";
    std::abort();
  }
  auto f = std::make_unique<Flag>();
  // Copied rather than moved, because the name is still needed as the map key below.
  f->name = name;
  f->usage = std::move(usage);
  Flag& ref = *f;
  flags_.emplace(std::move(name), std::move(f));
  return ref;
}

std::string* FlagSet::String(std::string name, std::string def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.own_str = def;
  f.str = &f.own_str;
  f.def_text = std::move(def);
  return f.str;
}

bool* FlagSet::Bool(std::string name, bool def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.is_bool = true;
  f.own_bool = def;
  f.boolean = &f.own_bool;
  f.def_text = def ? "true" : "false";
  return f.boolean;
}

void FlagSet::StringVar(std::string* p, std::string name, std::string def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  *p = def;
  f.str = p;
  f.def_text = std::move(def);
}

void FlagSet::BoolVar(bool* p, std::string name, bool def, std::string usage) {
  Flag& f = Define(std::move(name), std::move(usage));
  f.is_bool = true;
  *p = def;
  f.boolean = p;
  f.def_text = def ? "true" : "false";
}

// True also when the command line repeated the default value; an unknown name gives false.
bool FlagSet::IsSet(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second->set;
}

std::string FlagSet::Usage() const { return "Usage of " + name_ + ":\n" + Defaults(); }

std::string FlagSet::Defaults() const {
  std::string out;
  for (const auto& [name, f] : flags_) {
    // A name in back quotes inside the help text names the value ("path to `FILE`").
    std::string usage = f->usage;
    std::string value_name = f->is_bool ? "" : "string";
    // With "path to `FILE`" the value name becomes FILE and the help reads "path to FILE"; a lone
    // back quote changes nothing.
    if (auto open = usage.find('`'); open != std::string::npos) {
      if (auto close = usage.find('`', open + 1); close != std::string::npos) {
        value_name = usage.substr(open + 1, close - open - 1);
        usage.replace(open, close - open + 1, value_name);
      }
    }
    // For a flag named v this is "  -v", exactly the 4 characters tested below; a value name makes
    // it longer and moves the help to its own line.
    std::string line = "  -" + name;
    if (!value_name.empty()) line += " " + value_name;
    // One-letter flags without a value name keep their help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    // A default of false or an empty string is left out of the list.
    const bool zero = f->is_bool ? f->def_text == "false" : f->def_text.empty();
    if (!zero) {
      line += " (default " + (f->is_bool ? f->def_text : Quote(f->def_text)) + ")";
    }
    out += line + "\n";
  }
  return out;
}

// The message is printed before it is moved into the error. The cause adds identity only, so its
// text does not show in the message.
Error FlagSet::Fail(std::string message) {
  *out_ << message << "\n" << Usage();
  out_->flush();
  return Error::WithCause(std::move(message), kErrBadFlag);
}

// On an error Args() stays empty, while flags parsed before the bad one keep their new values.
Error FlagSet::Parse(const std::vector<std::string>& args) {
  rest_.clear();
  size_t i = 0;
  bool done = false;
  while (!done && i < args.size()) {
    if (Error err = ParseOne(i, args, done)) return err;
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Error();
}

// Consumes one flag (and its value) starting at args[i]; sets `done` at the first
// argument that is not a flag (or after "--", which is consumed).
Error FlagSet::ParseOne(size_t& i, const std::vector<std::string>& args, bool& done) {
  const std::string& s = args[i];
  // A lone "-" counts as an ordinary argument. The index is not advanced, so this argument becomes
  // the first of Args().
  if (s.size() < 2 || s[0] != '-') {
    done = true;
    return Error();
  }
  size_t dashes = 1;
  if (s[1] == '-') {
    dashes = 2;
    if (s.size() == 2) {
      ++i;
      done = true;
      return Error();
    }
  }
  std::string name = s.substr(dashes);
  // Rejects forms such as "---x" and "-=x", which have no usable name.
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail("bad flag syntax: " + s);
  }
  ++i;
  bool has_value = false;
  std::string value;
  // Only the first '=' splits: "-label=a=b" gives the name "label" and the value "a=b".
  if (auto eq = name.find('='); eq != std::string::npos) {
    value = name.substr(eq + 1);
    name.resize(eq);
    has_value = true;
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Tested only after the lookup fails, so a set may define its own h or help flag.
    if (name == "help" || name == "h") {
      *out_ << Usage();
      out_->flush();
      return kErrHelp;
    }
    return Fail("flag provided but not defined: -" + name);
  }
  Flag& f = *it->second;
  // A boolean takes a value only through '=': in "-v false" the flag becomes true and "false" ends
  // the parsing as a plain argument.
  if (f.is_bool) {
    if (has_value) {
      auto b = ParseBool(value);
      if (!b)
        return Fail("invalid boolean value " + Quote(value) + " for -" + name + ": parse error");
      *f.boolean = *b;
    } else {
      *f.boolean = true;
    }
  } else {
    // The next argument is taken even when it starts with '-'. "-name=" already has a value, the
    // empty string, so it takes nothing more.
    if (!has_value && i < args.size()) {
      value = args[i++];
      has_value = true;
    }
    if (!has_value) return Fail("flag needs an argument: -" + name);
    *f.str = value;
  }
  // Reached only once the value is stored, so a flag whose value was refused is not marked by that
  // attempt.
  f.set = true;
  return Error();
}

}  // namespace dovevav::base

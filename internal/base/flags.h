// Command-line flags in the style of Go's flag package, so that operators see the same
// syntax and messages as the other tools of the service:
//
//   -name value   --name value   -name=value   --name=value
//   -bool         -bool=false    (a boolean never takes the next argument)
//   --            ends the flags; parsing also stops at the first non-flag argument
//
// -h and -help (when not defined as flags) ask for the flag list. Parse writes its error
// (or nothing, for -h) followed by the flag list to the set's output, then returns the error
// so that the caller picks the exit status: kErrHelp means 0, any other error 2.
//
//   base::FlagSet fs("selftest");
//   std::string* config = fs.String("config", "/etc/do-vevav/config.json", "path to config.json");
//   if (base::Error err = fs.Parse(args)) return err;
//
// Not thread-safe; a FlagSet is used by one thread while the program starts.
#pragma once

#include <iosfwd>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace dovevav::base {

// Returned by Parse when -h or -help was given and no such flag is defined.
extern const Error kErrHelp;  // "flag: help requested"

// True when `err` came from Parse because of a malformed, unknown or invalid flag (the
// message and the flag list have already been written to the set's output).
bool IsFlagError(const Error& err);

class FlagSet {
 public:
  // `name` appears in the flag list header ("Usage of <name>:"). Output goes to std::cerr
  // unless SetOutput is called.
  explicit FlagSet(std::string name);
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;
  ~FlagSet();

  // Define flags. The returned pointers stay valid for the set's lifetime; *Var forms write
  // into the caller's storage (which must outlive Parse). Defining a name twice aborts.
  std::string* String(std::string name, std::string def, std::string usage);
  bool* Bool(std::string name, bool def, std::string usage);
  void StringVar(std::string* p, std::string name, std::string def, std::string usage);
  void BoolVar(bool* p, std::string name, bool def, std::string usage);

  void SetOutput(std::ostream& out) { out_ = &out; }

  // Parses `args` (the arguments after the subcommand).
  Error Parse(const std::vector<std::string>& args);
  // The arguments left after the flags.
  const std::vector<std::string>& Args() const { return rest_; }
  // True when the flag was given on the command line.
  bool IsSet(std::string_view name) const;

  const std::string& Name() const { return name_; }
  // "Usage of <name>:\n" followed by Defaults().
  std::string Usage() const;
  // One entry per flag, sorted by name:
  //   "  -name string\n    \thelp text (default \"x\")\n"
  std::string Defaults() const;

 private:
  struct Flag;
  Flag& Define(std::string name, std::string usage);
  Error Fail(std::string message);
  Error ParseOne(size_t& i, const std::vector<std::string>& args, bool& done);

  std::string name_;
  std::ostream* out_;
  std::map<std::string, std::unique_ptr<Flag>, std::less<>> flags_;
  std::vector<std::string> rest_;
};

}  // namespace dovevav::base

// The runners through which the module starts every database tool: looked up
// on the search path, started from an argument list (never a shell), bound
// to the caller's context, with the password only in the environment or on
// standard input. Internal to the module.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/io.h"
#include "database/database.h"
#include "sys/files.h"

namespace corvid::database::internal {

class Runner {
 public:
  explicit Runner(const Options& opts) : opts_(opts) {}

  // The program's path, or "%s nicht gefunden — ...".
  Result<std::string> Find(const std::string& program) const;
  bool Has(const std::string& program) const { return static_cast<bool>(Find(program)); }

  // Logs "$ program args", runs it with the environment plus env; standard
  // output is a new file at out_path (truncated), which the program writes
  // itself, or the log when out_path is empty; standard error into the log.
  Result<void> Run(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                   const std::vector<std::string>& env, const std::string& out_path, Writer& log) const;
  // The same, the program writing on at the end of an open file.
  Result<void> Append(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const sys::File& file, Writer& log) const;
  // The same, standard output copied into out (for short listings).
  Result<void> RunInto(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                       const std::vector<std::string>& env, Writer& out, Writer& log) const;
  // Logs "$ program args < base name of in_path"; the program reads in_path
  // itself as its standard input; output and errors into the log.
  Result<void> RunStdin(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                        const std::vector<std::string>& env, const std::string& in_path, Writer& log) const;
  // MongoDB tools: the password (and a line feed) on standard input, the
  // environment unchanged; output and errors into the log.
  Result<void> MongoRun(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                        const std::string& password, Writer& log) const;

  // Unlogged runs that return what the program printed. MongoCapture and
  // Probe fail with "Verbindung fehlgeschlagen: %v — %s", Query with
  // "Auflisten fehlgeschlagen: %v — %s".
  Result<std::string> MongoCapture(const Context& ctx, const std::string& program,
                                   const std::vector<std::string>& args, const std::string& password) const;
  Result<void> Probe(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                     const std::vector<std::string>& env) const;
  Result<std::string> Query(const Context& ctx, const std::string& program, const std::vector<std::string>& args,
                            const std::vector<std::string>& env) const;

 private:
  const Options& opts_;
};

}  // namespace corvid::database::internal

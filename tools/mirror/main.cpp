// mirror: local stand-in for the game's content servers. Each subcommand lives in its own file
// and registers itself here.

#include <CLI/CLI.hpp>
#include <iostream>

#include "serve.h"

namespace {

void addServe(CLI::App& app, mirror::ServeOptions& options, int& exitCode) {
  CLI::App* serve = app.add_subcommand("serve", "Serve a folder over HTTP on loopback, with fault injection");
  serve->add_option("--root", options.root, "Folder to serve")->required()->check(CLI::ExistingDirectory);
  serve->add_option("--host", options.host, "Address to listen on")->capture_default_str();
  serve->add_option("--port", options.port, "Port; 0 picks a free one")->capture_default_str()->check(
      CLI::Range(0, 65535));
  serve->add_option("--port-file", options.portFile, "Write the bound port here once listening");
  serve->add_option("--reports", options.reportsFile, "Append each POST under /gamereport/ here, one JSON line each");
  serve->add_option("--faults", options.faultsFile, "JSON fault rules; re-read when the file changes")
      ->check(CLI::ExistingFile);
  serve->add_flag("-v,--verbose", options.verbose, "Log one line per request to stderr");
  serve->callback([&] { exitCode = mirror::runServe(options, std::cout, std::cerr); });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"mirror: local content server for the launcher"};
  app.require_subcommand(1);
  int exitCode = 0;
  mirror::ServeOptions serveOptions;
  addServe(app, serveOptions, exitCode);
  CLI11_PARSE(app, argc, argv);
  return exitCode;
}

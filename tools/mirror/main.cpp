// mirror: local stand-in for the game's content servers. Each subcommand lives in its own file
// and registers itself here.

#include <CLI/CLI.hpp>
#include <iostream>

#include "publish.h"
#include "serve.h"
#include "signing.h"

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
  serve->add_option("--rate-limit", options.rateLimit, "Bytes per second per connection (0: full speed)")
      ->check(CLI::NonNegativeNumber);
  serve->callback([&] { exitCode = mirror::runServe(options, std::cout, std::cerr); });
}

// KEY=VALUE texts as pairs; false for one without "=".
bool keyValues(const std::vector<std::string>& texts, std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& t : texts) {
    size_t eq = t.find('=');
    if (eq == std::string::npos) return false;
    out.emplace_back(t.substr(0, eq), t.substr(eq + 1));
  }
  return true;
}

struct PublishArgs {
  mirror::PublishOptions options;
  std::vector<std::string> urls, config, sdkconfig, areas;
};

void addPublish(CLI::App& app, PublishArgs& args, int& exitCode) {
  auto& o = args.options;
  CLI::App* publish = app.add_subcommand("publish", "Write a mirror version folder and its server configuration");
  publish->add_option("--source", o.source, "Resource tree of the main update")->required()->check(CLI::ExistingDirectory);
  publish->add_option("--second", o.second, "Resource tree of the second pack")->check(CLI::ExistingDirectory);
  publish->add_option("--out", o.out, "Mirror folder; <resversion>/ is written below it")->required();
  publish->add_option("--resversion", o.resversion, "Resource version")->required();
  publish->add_option("--appversion", o.appversion, "App version the server expects")->required();
  publish->add_option("--bundle", o.bundle, "Bundle identifier")->required();
  publish->add_option("--locale", o.locale, "Locale of the main manifest")->capture_default_str();
  publish->add_option("--mirror-url", args.urls, "Base URL(s) serving --out, comma-separated or repeated")
      ->required()->delimiter(',');
  publish->add_option("--config", args.config, "Package setting override KEY=VALUE");
  publish->add_option("--sdkconfig", args.sdkconfig, "SDK value KEY=VALUE");
  publish->add_option("--area", args.areas, "Area ID=NAME (one area when none)");
  publish->add_option("--serverlist-out", o.serverlistOut, "Server configuration file, or a folder for it")->required();
  publish->add_option("--sign-key", o.signKeyFile,
                      "PEM Ed25519 private key: writes the signed envelope <document>.sig beside each manifest "
                      "and the server configuration")
      ->check(CLI::ExistingFile);
  publish->add_option("--expires", o.expires,
                      "Unix seconds after which the launcher refuses the signed manifests and configuration")
      ->check(CLI::PositiveNumber);
  publish->add_option("--deltas-from", o.deltasFrom,
                      "Deltas of each changed file from its last N other published contents (0: none)")
      ->capture_default_str()->check(CLI::Range(0, 32));
  publish->callback([&] {
    o.mirrorUrls = args.urls;
    if (!keyValues(args.config, o.config) || !keyValues(args.sdkconfig, o.sdkconfig) || !keyValues(args.areas, o.areas)) {
      std::cerr << "mirror publish: --config, --sdkconfig and --area take KEY=VALUE\n";
      exitCode = 2;
      return;
    }
    exitCode = mirror::runPublish(o, std::cout, std::cerr);
  });
}

void addKeygen(CLI::App& app, mirror::KeygenOptions& options, int& exitCode) {
  CLI::App* keygen = app.add_subcommand("keygen", "Create an Ed25519 key pair for signing manifests");
  keygen->add_option("--out-private", options.privateOut, "New PEM private key file (mode 0600; never overwritten)")
      ->required();
  keygen->add_option("--out-public", options.publicOut, "Public key file: the hex value of ResourcePublicKey")
      ->required();
  keygen->callback([&] { exitCode = mirror::runKeygen(options, std::cout, std::cerr); });
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"mirror: local content server for the launcher"};
  app.require_subcommand(1);
  int exitCode = 0;
  mirror::ServeOptions serveOptions;
  addServe(app, serveOptions, exitCode);
  PublishArgs publishArgs;
  addPublish(app, publishArgs, exitCode);
  mirror::KeygenOptions keygenOptions;
  addKeygen(app, keygenOptions, exitCode);
  CLI11_PARSE(app, argc, argv);
  return exitCode;
}

// mirror: local stand-in for the game's content servers. Each subcommand lives in its own file
// and registers itself here.

#include <CLI/CLI.hpp>
#include <ctime>
#include <iostream>

#include "launcher/platform/desktop/atomic_file.h"
#include "publish.h"
#include "release.h"
#include "serve.h"
#include "signing.h"
#include "stats.h"
#include "watch.h"

namespace mirror = launcher::mirror;

namespace {

constexpr const char* kExitCodes =
    "Exit codes: 0 done; 1 a file could not be read or written; 2 a usage error or a refusal (nothing written).";

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

CLI::App* addCommand(CLI::App& app, const char* name, const char* description) {
  CLI::App* command = app.add_subcommand(name, description);
  command->footer(kExitCodes);
  return command;
}

void addServe(CLI::App& app, mirror::ServeOptions& options, int& exitCode) {
  CLI::App* serve = addCommand(app, "serve", "Serve a folder over HTTP on loopback, with fault injection");
  serve->add_option("--root", options.root, "Folder to serve")->required()->check(CLI::ExistingDirectory);
  serve->add_option("--host", options.host, "Address to listen on")->capture_default_str();
  serve->add_option("--port", options.port, "Port; 0 picks a free one")->capture_default_str()->check(
      CLI::Range(0, 65535));
  serve->add_option("--port-file", options.portFile, "Write the bound port here once listening");
  serve->add_option("--reports", options.reportsFile, "Append each POST under /gamereport/ here, one JSON line each");
  serve->add_flag("--received-at", options.stampReports,
                  "Open each report line with \"receivedAt\", the Unix seconds it arrived (for mirror stats)");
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
  bool json = false;
};



void addPublish(CLI::App& app, PublishArgs& args, int& exitCode) {
  auto& o = args.options;
  CLI::App* publish = addCommand(app, "publish",
                                 "Write a new version folder and its manifests, and print the release report; "
                                 "nothing goes live until `mirror promote`");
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
  publish->add_option("--channel", o.channel, "Release channel; the version must be above every one published on it");
  publish->add_option("--serverlist-out", o.serverlistOut,
                      "Folder (or, for the default channel, file) where `mirror promote` writes the server "
                      "configuration; recorded for it");
  publish->add_flag("--force", o.force, "Replace an existing version folder (devices that hold it keep the old files)");
  publish->add_flag("--follow-links", o.followLinks, "Publish linked files that stay inside the tree");
  publish->add_flag("--dry-run", o.dryRun, "Print the release report only; write nothing");
  publish->add_flag("--json", args.json, "Print the release report as JSON");
  publish->add_option("--sign-key", o.signKeyFile,
                      "PEM Ed25519 private key: writes the signed envelope <document>.sig beside each manifest "
                      "and the server configuration, <manifest>.sized.sig (the envelope with the "
                      "manifest's size) and the SHA-256 list <manifest>.sha256 beside each manifest")
      ->check(CLI::ExistingFile);
  publish->add_option("--expires", o.expires,
                      "Unix seconds after which the launcher refuses the signed manifests and configuration")
      ->check(CLI::PositiveNumber);
  publish->add_option("--notes", o.notes, "Release notes, recorded in the history with the user and host");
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
    o.now = nowSeconds();
    exitCode = mirror::runPublish(o, args.json, std::cout, std::cerr);
  });
}

void addKeygen(CLI::App& app, mirror::KeygenOptions& options, mirror::RotationOptions& rotation, int& exitCode) {
  CLI::App* keygen = addCommand(app, "keygen", "Create an Ed25519 key pair for signing manifests");
  keygen->add_option("--out-private", options.privateOut, "New PEM private key file (mode 0600; never overwritten)")
      ->required();
  keygen->add_option("--out-public", options.publicOut, "Public key file: the hex value of ResourcePublicKey")
      ->required();
  keygen->add_option("--rotate-from", rotation.rotateFrom,
                     "Current PEM private key: signs the change to the new key, appended to --chain")
      ->check(CLI::ExistingFile);
  keygen->add_option("--chain", rotation.chainFile,
                     "Key chain file to append the key change to (created when missing); publish it as "
                     "keychange.txt beside the server configuration");
  keygen->add_option("--not-before", rotation.notBefore, "Unix seconds before which devices do not trust the new key")
      ->check(CLI::NonNegativeNumber);
  keygen->callback([&] { exitCode = mirror::runKeygen(options, rotation, std::cout, std::cerr); });
}

int report(const mirror::CommandResult& result, const char* command) {
  if (!result.ok) std::cerr << "mirror " << command << ": " << result.error << "\n";
  return result.exitCode();
}

struct ReleaseArgs {
  mirror::PromoteOptions promote;
  std::string promoteChannel;
  mirror::HaltOptions halt;
  mirror::RollbackOptions rollback;
  std::string rollbackChannel;
  std::string statusOut;
  bool statusJson = false;
  mirror::PruneOptions prune;
  mirror::WatchOptions promoteWatch, haltWatch;
  std::string historyOut;
  bool historyJson = false;
};

void addSigning(CLI::App* command, std::string& keyFile, int64_t& expires) {
  command->add_option("--sign-key", keyFile, "PEM Ed25519 private key: signs the server configuration")
      ->check(CLI::ExistingFile);
  command->add_option("--expires", expires, "Unix seconds after which the launcher refuses the signed documents")
      ->check(CLI::PositiveNumber);
}

void addRelease(CLI::App& app, ReleaseArgs& a, int& exitCode) {
  CLI::App* promote = addCommand(app, "promote",
                                 "Make a published version live on a channel: write (and sign) its server "
                                 "configuration, for a share of devices with --rollout");
  promote->add_option("--out", a.promote.out, "Mirror folder")->required()->check(CLI::ExistingDirectory);
  CLI::Option* version = promote->add_option("--version", a.promote.version, "Published resource version");
  promote->add_flag("--undo", a.promote.undo,
                    "Put back the channel's document (and envelope) as it was before its last promote, byte for "
                    "byte, while the served document is still the one that promote wrote");
  promote->add_option("--bundle", a.promote.bundle, "With --undo: bundle, when several documents share the channel");
  promote->add_option("--appversion", a.promote.appversion,
                      "With --undo: app version, when several documents share the channel");
  promote->add_option("--notes", a.promote.notes, "Notes, recorded in the history with the user and host");
  CLI::Option* channel = promote->add_option("--channel", a.promoteChannel, "Channel (the version's own by default)");
  promote->add_option("--rollout", a.promote.share,
                      "Fraction of devices that take it (0 to 1; the others stay on the live version)")
      ->check(CLI::Range(0.0, 1.0));
  promote->add_option("--serverlist-out", a.promote.serverlistOut, "Where the document goes (default: as published)");
  addSigning(promote, a.promote.signKeyFile, a.promote.expires);
  CLI::Option* maxRate = promote->add_option(
      "--max-rollback-rate", a.promoteWatch.limit,
      "Widen only while fewer than this fraction of the devices that took the version rolled it back "
      "(exit 2 otherwise: held, recorded in the history)")->check(CLI::Range(0.0, 1.0));
  CLI::Option* promoteReports =
      promote->add_option("--reports", a.promoteWatch.reports, "Report line files the watch counts (- for stdin)")
          ->check(CLI::ExistingFile | CLI::IsMember({"-"}));
  promote->add_option("--min-devices", a.promoteWatch.minDevices, "Devices that must have taken it before the watch widens")
      ->capture_default_str();
  maxRate->needs(promoteReports);
  promoteReports->needs(maxRate);
  promote->callback([&a, channel, version, maxRate, &exitCode] {
    if ((version->count() > 0) == a.promote.undo) {
      std::cerr << "mirror promote: give --version, or --undo without it\n";
      exitCode = 2;
      return;
    }
    if (channel->count() > 0) a.promote.channel = a.promoteChannel;
    a.promote.now = nowSeconds();
    if (maxRate->count() > 0) {
      exitCode = report(mirror::watchedPromote(a.promote, a.promoteWatch, std::cout), "promote");
      return;
    }
    exitCode = report(mirror::promote(a.promote, std::cout), "promote");
  });

  CLI::App* halt = addCommand(app, "halt",
                              "Stop a rollout (or a release at 100%): new devices get the version fully live "
                              "before; devices that took it keep it");
  halt->add_option("--out", a.halt.out, "Mirror folder")->required()->check(CLI::ExistingDirectory);
  halt->add_option("--channel", a.halt.channel, "Channel (default: the default document)");
  halt->add_option("--bundle", a.halt.bundle, "Bundle, when several documents share the channel");
  halt->add_option("--appversion", a.halt.appversion, "App version, when several documents share the channel");
  addSigning(halt, a.halt.signKeyFile, a.halt.expires);
  halt->add_option("--notes", a.halt.notes, "Notes, recorded in the history with the user and host");
  CLI::Option* above = halt->add_option(
      "--if-rollbacks-above", a.haltWatch.limit,
      "Halt only when more than this fraction of the devices that took the version rolled it back "
      "(exit 2 otherwise: nothing changed)")->check(CLI::Range(0.0, 1.0));
  CLI::Option* haltReports =
      halt->add_option("--reports", a.haltWatch.reports, "Report line files the watch counts (- for stdin)")
          ->check(CLI::ExistingFile | CLI::IsMember({"-"}));
  halt->add_option("--min-devices", a.haltWatch.minDevices, "Devices that must have taken it before the watch halts")
      ->capture_default_str();
  above->needs(haltReports);
  haltReports->needs(above);
  halt->callback([&a, above, &exitCode] {
    a.halt.now = nowSeconds();
    if (above->count() > 0) {
      exitCode = report(mirror::watchedHalt(a.halt, a.haltWatch, std::cout), "halt");
      return;
    }
    exitCode = report(mirror::halt(a.halt, std::cout), "halt");
  });

  CLI::App* rollback = addCommand(app, "rollback",
                                  "Publish an earlier version's content as a new, higher version and promote it "
                                  "at 100%, so every device (anti-rollback ones too) goes back to it");
  rollback->add_option("--out", a.rollback.out, "Mirror folder")->required()->check(CLI::ExistingDirectory);
  rollback->add_option("--to", a.rollback.to, "The version whose content comes back")->required();
  rollback->add_option("--resversion", a.rollback.resversion, "The new version (default: the highest + 1)");
  CLI::Option* rollbackChannel =
      rollback->add_option("--channel", a.rollbackChannel, "Channel (the version's own by default)");
  addSigning(rollback, a.rollback.signKeyFile, a.rollback.expires);
  rollback->add_option("--notes", a.rollback.notes, "Notes, recorded in the history with the user and host");
  rollback->callback([&a, rollbackChannel, &exitCode] {
    if (rollbackChannel->count() > 0) a.rollback.channel = a.rollbackChannel;
    a.rollback.now = nowSeconds();
    exitCode = report(mirror::rollback(a.rollback, std::cout), "rollback");
  });

  CLI::App* status = addCommand(app, "status",
                                "List the versions, what is live on each channel with its rollout share, and the "
                                "version folders no document can reach");
  status->add_option("--out", a.statusOut, "Mirror folder")->required()->check(CLI::ExistingDirectory);
  status->add_flag("--json", a.statusJson, "Print as JSON");
  status->callback([&a, &exitCode] {
    mirror::StatusReport result;
    std::string error;
    {
      // What a command cut short left is repaired here too, unless another command is at work
      // (status never waits; it then reports what the next command repairs). The notes go to
      // stderr, so --json stays one document.
      mirror::ReleaseLock lock(a.statusOut, /*wait=*/false);
      if (lock.ok() && !mirror::repairMirror(a.statusOut, std::cerr, &error)) {
        std::cerr << "mirror status: " << error << "\n";
        exitCode = 1;
        return;
      }
    }
    if (!mirror::releaseStatus(a.statusOut, &result, &error)) {
      std::cerr << "mirror status: " << error << "\n";
      exitCode = 1;
      return;
    }
    mirror::printStatus(result, a.statusJson, std::cout);
  });

  CLI::App* history = addCommand(app, "history",
                                 "List every action recorded on the mirror: time, action, version, channel, share, "
                                 "who (user@host) and the notes");
  history->add_option("--out", a.historyOut, "Mirror folder")->required()->check(CLI::ExistingDirectory);
  history->add_flag("--json", a.historyJson, "Print the recorded lines as a JSON array");
  history->callback([&a, &exitCode] {
    std::string error;
    if (!mirror::printHistory(a.historyOut, a.historyJson, std::cout, &error)) {
      std::cerr << "mirror history: " << error << "\n";
      exitCode = 1;
    }
  });

  CLI::App* prune = addCommand(app, "prune", "Delete the version folders no document can reach (see status)");
  prune->add_option("--out", a.prune.out, "Mirror folder")->required()->check(CLI::ExistingDirectory);
  prune->add_flag("--dry-run", a.prune.dryRun, "List what would go; delete nothing");
  prune->callback([&a, &exitCode] {
    a.prune.now = nowSeconds();
    exitCode = report(mirror::prune(a.prune, std::cout), "prune");
  });
}

}  // namespace

struct StatsArgs {
  std::vector<std::string> reports;
  bool json = false;
  std::string picture;
};

void addStats(CLI::App& app, StatsArgs& a, int& exitCode) {
  CLI::App* stats = addCommand(app, "stats",
                               "Count report lines per channel and version: devices, adoption over time, rollout "
                               "in/out/kept, device rollbacks with their reasons, failed downloads, update bytes");
  stats->add_option("--reports", a.reports, "Report line files, as mirror serve --reports writes them (- for stdin)")
      ->required()->check(CLI::ExistingFile | CLI::IsMember({"-"}));
  stats->add_flag("--json", a.json, "Print as JSON");
  stats->add_option("--picture", a.picture, "Also draw adoption and rollbacks per version over time as an SVG file");
  stats->callback([&a, &exitCode] {
    mirror::FleetStats result;
    std::string error;
    if (!mirror::readReportFiles(a.reports, &result, &error)) {
      std::cerr << "mirror stats: " << error << "\n";
      exitCode = 1;
      return;
    }
    if (!a.picture.empty() && !launcher::platform::atomicReplace(a.picture, mirror::statsSvg(result), &error)) {
      std::cerr << "mirror stats: " << error << "\n";
      exitCode = 1;
      return;
    }
    if (a.json) {
      mirror::printStatsJson(result, std::cout);
    } else {
      mirror::printStats(result, std::cout);
    }
  });
}

int main(int argc, char** argv) {
  CLI::App app{"mirror: publish, release and serve the launcher's resource mirror"};
  app.require_subcommand(1);
  app.set_version_flag("--version", "mirror " LAUNCHER_VERSION);
  app.footer(kExitCodes);
  // Every message of the option parser names the tool, like the commands' own.
  app.failure_message([](const CLI::App* failed, const CLI::Error& e) {
    return "mirror: " + CLI::FailureMessage::simple(failed, e);
  });
  int exitCode = 0;
  mirror::ServeOptions serveOptions;
  addServe(app, serveOptions, exitCode);
  PublishArgs publishArgs;
  addPublish(app, publishArgs, exitCode);
  mirror::KeygenOptions keygenOptions;
  mirror::RotationOptions rotationOptions;
  addKeygen(app, keygenOptions, rotationOptions, exitCode);
  ReleaseArgs releaseArgs;
  addRelease(app, releaseArgs, exitCode);
  StatsArgs statsArgs;
  addStats(app, statsArgs, exitCode);
  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {  // --help, --version
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    if (app.get_subcommands().empty() && argc > 1 && argv[1][0] != '-') {
      // A misspelt command, not a missing one.
      std::cerr << "mirror: '" << argv[1] << "' is not a command; the commands are:";
      for (const CLI::App* command : app.get_subcommands({})) std::cerr << " " << command->get_name();
      std::cerr << "\nRun with --help for more information.\n";
      return 2;
    }
    app.exit(e);
    return 2;  // every usage error, like the launcher's
  }
  return exitCode;
}

#include "publish.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "deltas.h"
#include "launcher/formats/delta_index.h"
#include "launcher/formats/manifest_format.h"
#include "launcher/formats/md5.h"
#include "launcher/platform/desktop/atomic_file.h"
#include "launcher/formats/signed_envelope.h"
#include "signing.h"

namespace mirror {

namespace fs = std::filesystem;

namespace {

bool readWhole(const fs::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  *out = ss.str();
  return true;
}

// Files appear whole or not at all, and in the order written even across a crash, which is what
// lets the manifests be written last.
bool writeAtomically(const fs::path& path, const std::string& data, std::string* error) {
  std::error_code ec;
  if (path.has_parent_path()) fs::create_directories(path.parent_path(), ec);
  if (ec) {
    *error = "cannot create " + path.parent_path().string() + ": " + ec.message();
    return false;
  }
  return platform::atomicReplace(path.string(), data, error);
}

std::string zlibStream(const std::string& data) {
  uLongf bound = compressBound(static_cast<uLong>(data.size()));
  std::string out(bound, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &bound, reinterpret_cast<const Bytef*>(data.data()),
            static_cast<uLong>(data.size()), Z_BEST_COMPRESSION);
  out.resize(bound);
  return out;
}

// Names a manifest cannot carry or the launcher refuses to store. Every other byte is fine: the
// launcher percent-encodes each path segment of its download URLs.
bool isPublishablePath(const std::string& path, std::string* why) {
  if (!formats::canCarryPath(path)) {
    *why = "holds a character a manifest cannot carry";
    return false;
  }
  const auto isLetter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') {
    *why = "begins like a drive, which the launcher refuses";
    return false;
  }
  if (path == "md5.txt") {
    *why = "is the name of the launcher's local index";
    return false;
  }
  return true;
}

bool isTagName(const std::string& name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':';
    if (!ok) return false;
  }
  return true;
}

// The launcher's reader decodes nothing, so values go in verbatim; "<" would start a tag.
bool isPlainText(const std::string& text) { return text.find('<') == std::string::npos; }

struct Tree {
  std::map<std::string, fs::path> files;  // relative path -> file
};

bool scanTree(const std::string& root, Tree* tree, std::string* error) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) {
    *error = root + " is not a folder";
    return false;
  }
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file() || it->is_symlink()) continue;
    std::string rel = fs::relative(it->path(), root).generic_string();
    std::string why;
    if (!isPublishablePath(rel, &why)) {
      *error = "file " + rel + " " + why;
      return false;
    }
    tree->files.emplace(rel, it->path());
  }
  if (ec) {
    *error = "cannot list " + root + ": " + ec.message();
    return false;
  }
  return true;
}

bool publishTree(const Tree& tree, const fs::path& versionFolder, std::map<std::string, std::string>* servedMd5,
                 std::vector<PublishedFile>* out, std::string* error) {
  for (const auto& [rel, source] : tree.files) {
    std::string content;
    if (!readWhole(source, &content)) {
      *error = "cannot read " + source.string();
      return false;
    }
    PublishedFile file{rel, formats::md5Hex(content), 0, formats::isCompressedKind(rel)};
    auto seen = servedMd5->find(rel);
    if (seen != servedMd5->end()) {
      if (seen->second != file.md5) {
        *error = rel + " differs between the two trees; both share one version folder";
        return false;
      }
    }
    const std::string served = file.compressed ? zlibStream(content) : content;
    file.size = static_cast<long long>(served.size());
    if (seen == servedMd5->end()) {
      if (!writeAtomically(versionFolder / rel, served, error)) return false;
      servedMd5->emplace(rel, file.md5);
    }
    out->push_back(std::move(file));
  }
  return true;
}

std::string joinUrls(const std::vector<std::string>& urls) {
  std::string out;
  for (const auto& u : urls) out += (out.empty() ? "" : ",") + u;
  return out;
}

}  // namespace

std::string manifestText(const std::vector<PublishedFile>& files) {
  std::string text;
  for (const auto& f : files) {
    if (!text.empty()) text += formats::kEntrySeparator;
    text += formats::entryText(f.path, f.md5, static_cast<uint64_t>(f.size));
  }
  return text;
}

std::string serverListXml(const PublishOptions& o) {
  std::ostringstream x;
  x << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  x << "<!-- server configuration for " << o.bundle << " " << o.appversion << " -->\n";
  x << "<areas>\n";
  if (o.areas.empty()) {
    x << "  <area id=\"1\" name=\"1\"/>\n";
  } else {
    for (const auto& [id, name] : o.areas) x << "  <area id=\"" << id << "\" name=\"" << name << "\"/>\n";
  }
  x << "</areas>\n";
  // The mirror list is the element's first text, taken verbatim: no white space around it.
  x << "<resources resversion=\"" << o.resversion << "\" appversion=\"" << o.appversion << "\">"
    << joinUrls(o.mirrorUrls) << "</resources>\n";
  auto children = [&x](const char* label, const std::vector<std::pair<std::string, std::string>>& items) {
    if (items.empty()) return;
    x << "<" << label << ">\n";
    for (const auto& [key, value] : items) {
      if (value.empty()) {
        x << "  <" << key << "/>\n";
      } else {
        x << "  <" << key << ">" << value << "</" << key << ">\n";
      }
    }
    x << "</" << label << ">\n";
  };
  children("config", o.config);
  children("sdkconfig", o.sdkconfig);
  return x.str();
}

PublishResult publish(const PublishOptions& o, std::ostream& log) {
  PublishResult result;
  auto fail = [&](std::string why) {
    result.error = std::move(why);
    return result;
  };
  if (o.resversion.empty() || o.resversion.find('/') != std::string::npos || o.resversion == "..")
    return fail("--resversion must be a plain folder name");
  if (o.locale.empty() || o.locale.find('/') != std::string::npos) return fail("--locale must be a plain name");
  if (o.mirrorUrls.empty()) return fail("--mirror-url names no mirror");
  for (const auto& url : o.mirrorUrls) {
    if (url.empty() || url.find(',') != std::string::npos || !isPlainText(url))
      return fail("mirror URL '" + url + "' cannot be listed");
  }
  for (const auto* items : {&o.config, &o.sdkconfig}) {
    for (const auto& [key, value] : *items) {
      if (!isTagName(key)) return fail("'" + key + "' cannot be an element name");
      if (!isPlainText(value)) return fail("the value of " + key + " holds '<'");
    }
  }
  for (const auto& [id, name] : o.areas) {
    if (id.find('"') != std::string::npos || name.find('"') != std::string::npos || !isPlainText(id + name))
      return fail("area " + id + " cannot be written");
  }
  if (!isPlainText(o.resversion + o.appversion) || (o.resversion + o.appversion).find('"') != std::string::npos)
    return fail("versions cannot hold '<' or '\"'");

  // Read before anything is written: a key that cannot sign must not leave a half-signed mirror.
  std::optional<SigningKey> key;
  if (!o.signKeyFile.empty()) {
    key = SigningKey::load(o.signKeyFile, &result.error);
    if (!key) return result;
  }

  Tree mainTree, secondTree;
  if (!scanTree(o.source, &mainTree, &result.error)) return result;
  if (!o.second.empty() && !scanTree(o.second, &secondTree, &result.error)) return result;

  const fs::path versionFolder = fs::path(o.out) / o.resversion;
  result.versionFolder = versionFolder.string() + "/";
  std::map<std::string, std::string> servedMd5;
  if (!publishTree(mainTree, versionFolder, &servedMd5, &result.main, &result.error)) return result;
  if (!o.second.empty() && !publishTree(secondTree, versionFolder, &servedMd5, &result.second, &result.error))
    return result;

  // The signed envelope beside a document (formats/signed_envelope.h); without a key a stale one
  // is removed, so an unsigned re-publish never leaves an old signature naming other bytes.
  const auto writeSignature = [&](const fs::path& document, const std::string& bytes, const std::string& version) {
    const fs::path signature = document.string() + ".sig";
    if (!key) {
      std::error_code ec;
      fs::remove(signature, ec);
      return true;
    }
    formats::EnvelopeFields fields{document.filename().string(), version, version.empty() ? "" : o.locale,
                                   std::nullopt, formats::sha256Hex(bytes)};
    if (o.expires > 0) fields.expires = o.expires;
    const std::string message = formats::envelopeMessage(fields);
    const std::string signed_ = message.empty() ? "" : key->sign(message);
    if (signed_.empty()) {
      result.error = "signing " + document.filename().string() + " failed";
      return false;
    }
    if (!writeAtomically(signature, formats::envelopeText(message, signed_), &result.error)) return false;
    result.signatureFiles.push_back(signature.string());
    return true;
  };
  // The deltas and their index before the manifest that names their results, so a device that
  // sees the manifest finds them in place; the index is signed like the manifest it serves.
  const auto writeDeltas = [&](const std::string& name, const std::vector<PublishedFile>& files) {
    const fs::path index = fs::path(o.out) / formats::deltaFolderName(o.resversion) / formats::deltaIndexName(name);
    DeltaRun run;
    if (!makeDeltas(o.out, o.resversion, name, files, o.deltasFrom, &run, &result.error)) return false;
    if (run.offers.empty()) {
      // No index, no request for one: a launch against this version is what it was without deltas.
      std::error_code ec;
      fs::remove(index, ec);
      fs::remove(index.string() + ".sig", ec);
      if (!run.costs.empty()) result.deltas.push_back({name, 0, {}});
      for (const auto& c : run.costs)
        result.deltas.back().costs.push_back({c.version, {c.files, c.wholeBytes, c.withDeltaBytes, c.deltas}});
      return true;
    }
    const std::string text = formats::deltaIndexText(run.offers);
    if (text.empty()) {
      result.error = "the delta index of " + name + " cannot be written";
      return false;
    }
    if (!writeAtomically(index, text, &result.error) || !writeSignature(index, text, o.resversion)) return false;
    PublishResult::DeltaSummary summary{name, run.offers.size(), {}};
    for (const auto& c : run.costs)
      summary.costs.push_back({c.version, {c.files, c.wholeBytes, c.withDeltaBytes, c.deltas}});
    result.deltas.push_back(std::move(summary));
    return true;
  };
  // Manifests only once every file they name is in place, each followed by its signature.
  const auto writeManifest = [&](const std::string& name, const std::vector<PublishedFile>& files) {
    if (!writeDeltas(name, files)) return false;
    const std::string served = zlibStream(manifestText(files));
    return writeAtomically(versionFolder / name, served, &result.error) &&
           writeSignature(versionFolder / name, served, o.resversion);
  };
  if (!writeManifest("md5" + o.locale + ".zip", result.main)) return result;
  if (!o.second.empty() && !writeManifest("md51.zip", result.second)) return result;

  if (!o.serverlistOut.empty()) {
    fs::path target = o.serverlistOut;
    std::error_code ec;
    if (fs::is_directory(target, ec)) target /= "arealist_" + o.bundle + "_" + o.appversion + ".xml";
    const std::string document = serverListXml(o);
    // The signature first: a device that sees the new document finds its envelope already there.
    if (!writeSignature(target, document, "") || !writeAtomically(target, document, &result.error)) return result;
    result.serverlistPath = target.string();
  }
  log << "published " << result.main.size() << " files";
  if (!o.second.empty()) log << " + " << result.second.size() << " second-pack files";
  log << " to " << result.versionFolder << "\n";
  for (const auto& d : result.deltas) {
    log << d.manifest << ": " << d.offers << " deltas\n";
    for (const auto& [version, c] : d.costs) {
      log << "  from " << version << ": " << c[0] << " files, " << c[1] << " bytes whole, " << c[2]
          << " bytes with deltas (" << c[3] << " deltas)\n";
    }
  }
  if (key) log << "signed " << result.signatureFiles.size() << " documents; public key " << key->publicKeyHex() << "\n";
  bool scriptInUrl = false;
  for (const auto& url : o.mirrorUrls) scriptInUrl |= url.find("script") != std::string::npos;
  if (scriptInUrl || o.resversion.find("script") != std::string::npos)
    log << "note: 64-bit devices replace every \"script\" in a download URL by \"script64\", mirror part included\n";
  result.ok = true;
  return result;
}

int runPublish(const PublishOptions& options, std::ostream& out, std::ostream& err) {
  PublishResult result = publish(options, out);
  if (!result.ok) {
    err << "mirror publish: " << result.error << "\n";
    return 1;
  }
  if (!result.serverlistPath.empty()) {
    out << "server configuration: " << result.serverlistPath << " (the launcher asks for serverlist/arealist_"
        << options.bundle << "_" << options.appversion << ".xml)\n";
  }
  return 0;
}

}  // namespace mirror

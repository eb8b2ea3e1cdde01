// How the server configuration is fetched, apart from what it may set (server_config.cpp), which
// the parser fuzzer links on its own.
#include "launcher/launch/trust/server_config.h"

#include "launcher/launch/trust/key_rotation.h"

namespace launcher::launch {

SignedFetch serverConfigurationFetch(const std::string& documentUrl, const std::string& keys,
                                     const std::string& areaListPath) {
  SignedFetch f;
  f.documentUrl = documentUrl;
  f.envelopeUrl = envelopeUrlOf(documentUrl);
  f.keys = keys;
  // The envelope names the document by its path on the host, without the leading slash and query.
  const size_t from = areaListPath.empty() ? 0 : 1;
  f.expected = {areaListPath.substr(from, areaListPath.find('?') - from), "", ""};
  f.acceptEncoding = 1;
  f.maxDocumentBytes = kMaxServerConfigurationBytes;
  f.maxProgress = 100;
  f.keyChainUrl = keyChainUrlOf(documentUrl);
  f.pairEnvelopeUrl = envelopeUrlOf(documentUrl, formats::kPairEnvelopeSuffix);
  return f;
}

}  // namespace launcher::launch

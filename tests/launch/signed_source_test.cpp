/*
 * Drives SignedSource::fetch against a fake HTTP client and checks the requests it makes and the
 * one result it hands back. A test fills a SignedFetch, starts it, and then delivers answers by
 * request index, so control passes back and forth: each delivery makes the source either send its
 * next request or report. Envelopes come from a signer whose key the fetch holds, or from a
 * stranger whose key it does not. The table tests build a new Rig per case so that no request
 * index or remembered state carries over; the key chain test keeps one Rig for two fetches because
 * it checks what the source remembers.
 */
#include "launcher/launch/trust/signed_source.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/test_services.h"
#include "support/test_signer.h"

namespace launcher::launch {
namespace {

using testing_support::TestServices;
using testing_support::TestSigner;
using Step = SignedResult::Step;

const std::string kDoc = "http://m.example/1.0.2/doc.txt";
const std::string kEnv = "http://m.example/1.0.2/doc.txt.sig";
const std::string kDocument = "the document's bytes";

// A signed-document source on fakes: the recording HTTP client and the manual clock of `kit`.
struct Rig {
  // Members are initialised in the order they are declared, and the later ones are built from
  // those above: services from kit, requests from kit.http, source from services and requests.
  // Reordering them would hand a constructor something not yet built.
  TestServices kit;
  Services services = kit.services();
  RequestGroup requests{kit.http};
  SignedSource source{services, requests};
};

// Every order and check of the one signed-document fetch: what is asked for, in which order, with
// which cap, and how it ends.
TEST(SignedSourceTest, EachOrderAsksForItsRequestsAndEndsInOneResult) {
  // The stranger is built with another argument, and its envelopes must end as "invalid" because
  // the fetch is given the signer's key alone.
  const TestSigner signer, stranger(9);
  const std::string plain = signer.envelope("doc.txt", "1.0.2", "zh", kDocument);
  const std::string sized = signer.sizedEnvelope("doc.txt", "1.0.2", "zh", kDocument);
  using Answer = std::function<void(platform::FakeHttpClient&, size_t)>;
  const auto ok = [](std::string body) -> Answer {
    // The body is captured by value, since the Answer is kept in the case table and runs long
    // after the argument of ok is gone. The index i is the request's place in the client's
    // records.
    return [body](auto& http, size_t i) { http.deliverCompleted(i, 200, body); };
  };
  const Answer notFound = [](auto& http, size_t i) { http.deliverCompleted(i, 404, ""); };
  // Three progress reports against the maxProgress of 2 set below, with no completion after them,
  // so the fetch has to give up on its own.
  const Answer stall = [](auto& http, size_t i) {
    for (int p = 1; p <= 3; ++p) http.deliverProgress(i, p);
  };
  struct Case {
    std::string name;
    bool keyed;
    SignedFetch::Order order;
    bool sized;
    std::vector<Answer> answers;         // one per request, in order
    std::vector<std::string> urls;       // the requests asked for
    std::vector<int64_t> caps;           // their maxBodyBytes
    Step step;
    std::string reason;
  };
  const auto D = SignedFetch::Order::DocumentFirst;
  const auto E = SignedFetch::Order::EnvelopeFirst;
  const int64_t docCap = 4096, envCap = static_cast<int64_t>(formats::kMaxEnvelopeBytes);
  // The document is 20 bytes long, so a sized fetch must ask for it with a cap of 20, where an
  // unsized one keeps the caller's 4096.
  const int64_t size = static_cast<int64_t>(kDocument.size());
  // An unsized envelope-first fetch reports a bad signature only once the document has arrived, so
  // a stranger's envelope costs two requests. A sized fetch needs the signed size before it can
  // ask, so a bad signature, a missing size or a size of 4097 ends it after one. With a good sized
  // envelope, a body of 21 bytes fails on "size", while 20 wrong bytes pass the length and fail on
  // "digest".
  const Case cases[] = {
      {"no key: the document alone", false, E, true, {ok(kDocument)}, {kDoc}, {docCap}, Step::Accepted, ""},
      {"document first, signed", true, D, false, {ok(kDocument), ok(plain)}, {kDoc, kEnv}, {docCap, envCap},
       Step::Accepted, ""},
      {"document first, its request fails", true, D, false, {notFound}, {kDoc}, {docCap}, Step::Document, "missing"},
      {"document first, no envelope", true, D, false, {ok(kDocument), notFound}, {kDoc, kEnv}, {docCap, envCap},
       Step::Envelope, "missing"},
      {"document first, another document's envelope", true, D, false,
       {ok(kDocument), ok(signer.envelope("doc.txt", "1.0.2", "zh", "other"))}, {kDoc, kEnv}, {docCap, envCap},
       Step::Signature, "digest"},
      {"document first, a stranger's envelope", true, D, false,
       {ok(kDocument), ok(stranger.envelope("doc.txt", "1.0.2", "zh", kDocument))}, {kDoc, kEnv}, {docCap, envCap},
       Step::Signature, "invalid"},
      {"document first, a body that trickles", true, D, false, {stall}, {kDoc}, {docCap}, Step::Document, "stalled"},
      {"envelope first, read then checked with the document", true, E, false, {ok(plain), ok(kDocument)},
       {kEnv, kDoc}, {envCap, docCap}, Step::Accepted, ""},
      {"envelope first, a stranger's envelope still fetches the document", true, E, false,
       {ok(stranger.envelope("doc.txt", "1.0.2", "zh", kDocument)), ok(kDocument)}, {kEnv, kDoc}, {envCap, docCap},
       Step::Signature, "invalid"},
      {"envelope first, no envelope costs no document", true, E, false, {ok("not an envelope")}, {kEnv}, {envCap},
       Step::Envelope, "unreadable"},
      {"sized: the document read no further than the signed size", true, E, true, {ok(sized), ok(kDocument)},
       {kEnv, kDoc}, {envCap, size}, Step::Accepted, ""},
      {"sized: a stranger's envelope costs no document", true, E, true,
       {ok(stranger.sizedEnvelope("doc.txt", "1.0.2", "zh", kDocument))}, {kEnv}, {envCap}, Step::Signature,
       "invalid"},
      {"sized: an envelope without a size", true, E, true, {ok(plain)}, {kEnv}, {envCap}, Step::Signature, "unsized"},
      {"sized: a size over the cap", true, E, true,
       {ok(signer.sizedEnvelope("doc.txt", "1.0.2", "zh", kDocument, std::nullopt, docCap + 1))}, {kEnv}, {envCap},
       Step::Signature, "size"},
      {"sized: a longer body is cut at the size", true, E, true, {ok(sized), ok(kDocument + "x")}, {kEnv, kDoc},
       {envCap, size}, Step::Signature, "size"},
      {"sized: another body of the signed length", true, E, true,
       {ok(sized), ok(std::string(kDocument.size(), 'x'))}, {kEnv, kDoc}, {envCap, size}, Step::Signature, "digest"},
      {"sized: the caller's word on the envelope", true, E, true, {ok(sized)}, {kEnv}, {envCap}, Step::Signature,
       "vetoed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    TestServices& kit = rig.kit;
    SignedSource& source = rig.source;
    SignedFetch f;
    f.documentUrl = kDoc;
    f.envelopeUrl = kEnv;
    f.keys = c.keyed ? signer.publicKeyHex() : "";
    f.expected = {"doc.txt", "1.0.2", "zh"};
    f.order = c.order;
    f.sized = c.sized;
    f.timeoutSeconds = 30;
    f.maxDocumentBytes = docCap;
    f.maxProgress = 2;
    // The hook's text becomes the result's reason at the Signature step, and the document is not
    // requested after it.
    if (c.reason == "vetoed") f.vetEnvelope = [](const formats::EnvelopeFields&) { return std::optional<std::string>("vetoed"); };
    std::optional<SignedResult> result;
    // The callback can run inside a delivery or while the clock advances, so the check for an
    // earlier result sits here, where it catches a second call whenever it comes.
    source.fetch(f, [&](const SignedResult& r, platform::HttpRequest*) {
      EXPECT_FALSE(result) << "one result";
      result = r;
    });
    for (size_t i = 0; i < c.answers.size(); ++i) {
      // Request i must exist and request i + 1 must not, before answer i is given. A source that
      // sent document and envelope together would fail here at i = 0, with a count of 2.
      ASSERT_EQ(kit.http.count(), i + 1) << "request " << i;
      c.answers[i](kit.http, i);
    }
    // Lets a second pass on the manual clock, so that a request or result set off by a timer shows
    // up before the counts are checked.
    kit.loop.advanceBy(1);
    ASSERT_EQ(kit.http.count(), c.urls.size());
    for (size_t i = 0; i < c.urls.size(); ++i) {
      EXPECT_EQ(kit.http.records()[i].url, c.urls[i]) << "request " << i;
      EXPECT_EQ(kit.http.records()[i].maxBodyBytes, c.caps[i]) << "request " << i;
      EXPECT_EQ(kit.http.records()[i].timeout, 30) << "request " << i;
    }
    ASSERT_TRUE(result);
    EXPECT_EQ(result->step, c.step);
    EXPECT_EQ(result->reason, c.reason);
    // Bytes are compared for accepted results only; for a refusal both sides are the same empty
    // text, so this line says nothing about what a refused result carries.
    EXPECT_EQ(result->accepted() ? result->document : "", c.step == Step::Accepted ? kDocument : "");
    if (c.reason == "stalled") EXPECT_TRUE(kit.http.records()[0].cancelled);
  }
}

// The key chain beside a document is asked for once per URL for the source's life: a second
// stranger's envelope is final without it.
TEST(SignedSourceTest, TheKeyChainIsAskedForOncePerUrl) {
  const TestSigner signer, stranger(9);
  Rig rig;
  TestServices& kit = rig.kit;
  SignedSource& source = rig.source;
  SignedFetch f;
  f.documentUrl = kDoc + "?t=1";
  // The suffix goes before the query: "doc.txt?t=1" becomes "doc.txt.sig?t=1", as the URL check in
  // the loop spells out.
  f.envelopeUrl = envelopeUrlOf(f.documentUrl);
  f.keys = signer.publicKeyHex();
  f.expected = {"doc.txt", "", ""};
  f.keyChainUrl = "http://m.example/keychange.txt?t=1";
  std::vector<std::string> reasons;
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    SignedFetch again = f;
    // Only the query differs, t=1 and then t=2, and no second request may follow. Two URLs that
    // differ just in their query therefore count as one here.
    again.keyChainUrl = attempt == 0 ? f.keyChainUrl : "http://m.example/keychange.txt?t=2";
    // Requests pile up in one client, so each attempt counts from its own start. The first attempt
    // uses indexes 0, 1 and 2 for document, envelope and key chain; the second starts at 3 and
    // stops after 4.
    const size_t first = kit.http.count();
    source.fetch(again, [&](const SignedResult& r, platform::HttpRequest*) { reasons.push_back(r.reason); });
    kit.http.deliverCompleted(first, 200, kDocument);
    ASSERT_EQ(kit.http.records()[first + 1].url, "http://m.example/1.0.2/doc.txt.sig?t=1");
    kit.http.deliverCompleted(first + 1, 200, stranger.envelope("doc.txt", "", "", kDocument));
    if (attempt == 0) {
      ASSERT_EQ(kit.http.count(), first + 3);
      EXPECT_EQ(kit.http.records()[first + 2].url, f.keyChainUrl);
      // With no key chain to be had, the envelope's own refusal stands, so the reason stays
      // "invalid".
      kit.http.deliverCompleted(first + 2, 404, "");
    }
    EXPECT_EQ(kit.http.count(), attempt == 0 ? first + 3 : first + 2);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{"invalid", "invalid"}));
  EXPECT_EQ(kit.trace.count("key_change_refused"), 1u);
}

// A document whose envelope names another one (a reader between the publisher's renames) asks
// once for the pair envelope beside it, which accepts the document when it names it; every other
// answer leaves the refusal it was. A matching envelope never asks for the pair.
TEST(SignedSourceTest, AnEnvelopeOfAnotherDocumentAsksOnceForThePairEnvelope) {
  const TestSigner signer, stranger(9);
  const std::string older = "the document before";
  // Names the digests of two contents, before and after, under one signature. The signer is a
  // parameter so that a case can have a stranger sign an otherwise fitting pair.
  const auto pair = [&](const TestSigner& by, const std::string& before, const std::string& after) {
    const std::string m =
        formats::pairEnvelopeMessage({"doc.txt", std::nullopt, formats::sha256Hex(before), formats::sha256Hex(after)});
    return formats::envelopeText(m, by.sign(m));
  };
  // Written out in full, not built with envelopeUrlOf, so that the place of the suffix before the
  // query is tested too.
  const std::string pairUrl = "http://m.example/1.0.2/doc.txt.pair.sig?t=1";
  struct Case {
    std::string name;
    std::string envelope;                // answered for the ".sig"
    std::optional<std::string> pairText;  // answered for the pair; nullopt: a 404
    bool asksForPair;
    Step step;
    std::string reason;
  };
  // The pair accepts the document on either side: as the later content when the envelope is still
  // the old one, as the earlier when the envelope is already the new one. The pair of older and
  // "newer" names neither, so "digest" stands. The stranger's envelope fails on its signature,
  // which ends the fetch without a third request.
  const Case cases[] = {
      {"the envelope is the document's", signer.envelope("doc.txt", "", "", kDocument), std::nullopt, false,
       Step::Accepted, ""},
      {"the old envelope, the pair names the document", signer.envelope("doc.txt", "", "", older),
       pair(signer, older, kDocument), true, Step::Accepted, ""},
      {"the new envelope, the pair names the document", signer.envelope("doc.txt", "", "", "newer"),
       pair(signer, kDocument, "newer"), true, Step::Accepted, ""},
      {"no pair on the host", signer.envelope("doc.txt", "", "", older), std::nullopt, true, Step::Signature,
       "digest"},
      {"a pair of two other documents", signer.envelope("doc.txt", "", "", older), pair(signer, older, "newer"), true,
       Step::Signature, "digest"},
      {"a stranger's pair", signer.envelope("doc.txt", "", "", older), pair(stranger, older, kDocument), true,
       Step::Signature, "digest"},
      {"a stranger's envelope is no reason to ask", stranger.envelope("doc.txt", "", "", older), std::nullopt, false,
       Step::Signature, "invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    TestServices& kit = rig.kit;
    SignedSource& source = rig.source;
    SignedFetch f;
    f.documentUrl = kDoc + "?t=1";
    f.envelopeUrl = envelopeUrlOf(f.documentUrl);
    f.pairEnvelopeUrl = envelopeUrlOf(f.documentUrl, formats::kPairEnvelopeSuffix);
    f.keys = signer.publicKeyHex();
    f.expected = {"doc.txt", "", ""};
    std::vector<SignedResult> results;
    source.fetch(f, [&](const SignedResult& r, platform::HttpRequest*) { results.push_back(r); });
    kit.http.deliverCompleted(0, 200, kDocument);
    kit.http.deliverCompleted(1, 200, c.envelope);
    ASSERT_EQ(kit.http.count(), c.asksForPair ? 3u : 2u);
    if (c.asksForPair) {
      EXPECT_EQ(kit.http.records()[2].url, pairUrl);
      EXPECT_EQ(kit.http.records()[2].maxBodyBytes, static_cast<int64_t>(formats::kMaxEnvelopeBytes));
      kit.http.deliverCompleted(2, c.pairText ? 200 : 404, c.pairText.value_or(""));
    }
    kit.loop.advanceBy(1);
    EXPECT_EQ(kit.http.count(), c.asksForPair ? 3u : 2u) << "asked once";
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].step, c.step);
    EXPECT_EQ(results[0].reason, c.reason);
    EXPECT_EQ(results[0].accepted() ? results[0].document : "", c.step == Step::Accepted ? kDocument : "");
    // The trace marks acceptance through the pair alone: a matching envelope is accepted without
    // it, and a refused pair leaves none.
    EXPECT_EQ(kit.trace.count("envelope_pair"), c.asksForPair && c.step == Step::Accepted ? 1u : 0u);
  }
}

}  // namespace
}  // namespace launcher::launch

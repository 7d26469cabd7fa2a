// The engine adapter's parts that need no peer: what it takes in from the service (ICE
// servers, offers, candidates, the sequence numbers of the sender's RTP packets), the frames
// it hands on and its log hooks.

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <new>
#include <regex>
#include <sstream>
#include <vector>

#include "rtc/AnnexB.hpp"
#include "rtc/EngineLog.hpp"
#include "rtc/Glib.hpp"
#include "rtc/IceSetup.hpp"
#include "rtc/LossTracker.hpp"
#include "rtc/Sdp.hpp"
#include "support/TempDir.hpp"

namespace {

// Every URL reaches the engine, or a line names it (never its credentials) with the reason.
TEST(IceServers, everyUrlReachesTheEngineOrIsNamedWithItsReason) {
    std::vector<rtc::IceServer> servers;
    for (const auto& [url, username, password] : std::vector<std::array<const char*, 3>>{
             {"stun:a.example", "", ""},
             {"stun:b.example:19302", "", ""},
             {"stuns:c.example", "", ""},
             {"turn:d.example?transport=tcp", "u@x", "p:w"},
             {"turns:[2001:db8::1]", "u", "p"},
             {"turn:e.example:3479", "u", "p"},
             {"turn:f.example", "", "secret"},
         }) {
        rtc::IceServer server(url);
        server.username = username;
        server.password = password;
        servers.push_back(server);
    }
    const rtc::IcePlan plan = rtc::planIceServers(servers);
    EXPECT_EQ(plan.stun, "stun://a.example:3478");
    EXPECT_EQ(plan.turn, (std::vector<std::string>{
                             "turn://u%40x:p%3Aw@d.example:3478?transport=tcp",
                             "turns://u:p@[2001:db8::1]:5349", "turn://u:p@e.example:3479"}));
    const std::vector<std::string> unused = {
        "ice_server_unused=stun:b.example:19302: the engine takes one STUN server",
        "ice_server_unused=stuns:c.example:5349: the engine has no STUN over TLS",
        "ice_server_unused=turn:f.example:3478: a TURN server needs a username and a credential",
    };
    EXPECT_EQ(plan.unused, unused);

    // The engine takes every TURN URI given: only the plan's lines reach the log.
    TempLog log;
    {
        rtc::EngineLog engine(log.log);
        rtc::Configuration config;
        config.iceServers = servers;
        config.bindAddress = "127.0.0.1";
        rtc::PeerConnection connection(config);
    }
    EXPECT_EQ(log.lines(), unused);
}

// Loss, lateness and repair told apart from sequence numbers alone: "e<n>" enters the jitter
// buffer, "r<n>" enters by retransmission, "l<n>" leaves it.
TEST(LossTracker, countsEachMissingNumberOnceAsLostOrLate) {
    struct Case {
        const char* name;
        const char* steps;
        std::uint64_t lost, outOfOrder, retransmitted;
        int skipsOnLeaving, repairsTooLate;
    };
    const std::vector<Case> cases = {
        {"wrap-around is no gap", "e65534 l65534 e65535 l65535 e0 l0", 0, 0, 0, 0, 0},
        {"gap across the wrap is lost and skipped", "e65534 l65534 e1 l1", 2, 0, 0, 1, 0},
        {"reordered packet is late, not lost", "e10 e12 e11 l10 l11 l12", 0, 1, 0, 0, 0},
        {"duplicates count nothing", "e10 e11 e11 e10 l10 l11", 0, 0, 0, 0, 0},
        {"repaired packet is lost and retransmitted, not skipped", "e10 e12 r11 r11 l10 l11 l12", 1,
         0, 1, 0, 0},
        {"given-up packet is lost once, its repair too late", "e10 l10 e14 l14 r12 r12 e11", 3, 0,
         0, 1, 1},
        {"restarted sender is no loss", "e100 l100 e40000 l40000 e40001 l40001", 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rtc::LossTracker tracker;
        int skips = 0;
        int tooLate = 0;
        std::istringstream steps(c.steps);
        char what;
        unsigned sequence;
        while (steps >> what >> sequence) {
            if (what == 'l') {
                skips += tracker.left(static_cast<std::uint16_t>(sequence)) ? 1 : 0;
            } else if (tracker.entered(static_cast<std::uint16_t>(sequence), what == 'r') ==
                       rtc::LossTracker::Arrival::RepairTooLate) {
                ++tooLate;
            }
        }
        EXPECT_EQ(tracker.lost(), c.lost);
        EXPECT_EQ(tracker.outOfOrder(), c.outOfOrder);
        EXPECT_EQ(tracker.retransmitted(), c.retransmitted);
        EXPECT_EQ(skips, c.skipsOnLeaving);
        EXPECT_EQ(tooLate, c.repairsTooLate);
    }
}

// Bundled sections take the first one's ICE credentials, in place of their own or after the
// m-line; a section outside the bundle, credentials at session level or no bundle: left alone.
TEST(Sdp, bundledSectionsTakeTheBundleTagsCredentialsAndOthersKeepTheirs) {
    const std::string session = "v=0\r\na=group:BUNDLE a v d\r\n";
    const std::string tag = "m=audio 9 X 0\r\na=mid:a\r\na=ice-ufrag:1\r\na=ice-pwd:11\r\n";
    const std::string loose = "m=video 9 X 0\r\na=ice-ufrag:3\r\na=ice-pwd:33\r\na=mid:x\r\n";
    const std::pair<std::string, std::string> cases[] = {
        {session + tag + "m=video 9 X 0\r\na=ice-ufrag:2\r\na=ice-pwd:22\r\na=mid:v\r\n" +
             "m=application 9 X 0\r\na=mid:d\r\n" + loose,
         session + tag + "m=video 9 X 0\r\na=ice-ufrag:1\r\na=ice-pwd:11\r\na=mid:v\r\n" +
             "m=application 9 X 0\r\na=ice-ufrag:1\r\na=ice-pwd:11\r\na=mid:d\r\n" + loose},
        {"v=0\r\na=group:BUNDLE 0 1\r\na=ice-ufrag:u\r\na=ice-pwd:p\r\n"
         "m=audio 9 X 0\r\na=mid:0\r\nm=video 9 X 0\r\na=mid:1\r\n",
         ""},
        {"v=0\r\nm=audio 9 X 0\r\na=ice-ufrag:a\r\nm=video 9 X 0\r\na=ice-ufrag:b\r\n", ""},
    };
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(rtc::sdp::unifyBundleCredentials(in), out.empty() ? in : out);
    }
}

TEST(Sdp, remoteCandidatesArePlacedOnTheFirstSectionWithTheirMid) {
    const std::vector<rtc::sdp::Media> media = {
        {"audio", "a"}, {"video", "v"}, {"video", "v"}, {"application", ""}};
    const std::string text = "candidate:1 1 UDP 2015363327 127.0.0.1 52934 typ host";
    auto placed = rtc::sdp::placeRemoteCandidate(media, "v", text);
    EXPECT_EQ(placed.mline, 1u);
    EXPECT_EQ(placed.text, text);
    EXPECT_EQ(rtc::sdp::placeRemoteCandidate(media, "", text).mline, 3u);
    // An empty text is the end of candidates, still for a known section only.
    EXPECT_EQ(rtc::sdp::placeRemoteCandidate(media, "a", "").text, "");
    EXPECT_THROW(rtc::sdp::placeRemoteCandidate(media, "x", ""), std::invalid_argument);
    EXPECT_THROW(rtc::sdp::placeRemoteCandidate(media, "audio", text), std::invalid_argument);
    EXPECT_THROW(rtc::sdp::placeRemoteCandidate(media, "a", "a=" + text), std::invalid_argument);
    EXPECT_THROW(rtc::sdp::placeRemoteCandidate(media, "a", " candidate:1"), std::invalid_argument);
}

// Sections as "kind port mid", session lines (a BUNDLE group) first when given.
std::string offerOf(const std::string& session, std::initializer_list<const char*> sections) {
    std::string offer = "v=0\r\ns=-\r\nt=0 0\r\n" + session;
    for (const char* section : sections) {
        std::istringstream fields(section);
        std::string kind, port, mid;
        fields >> kind >> port >> mid;
        const char* proto =
            kind == "application" ? " UDP/DTLS/SCTP webrtc-datachannel" : " UDP/TLS/RTP/SAVPF 96";
        offer += "m=" + kind + " " + port + proto + "\r\na=mid:" + mid + "\r\n";
    }
    return offer;
}

// Only the first audio, video and data section on one transport reach the engine; the answer
// rejects every other one in its place, whatever the offer holds.
TEST(Sdp, offersAreShapedToTheSectionsTheClientUsesOnOneTransport) {
    struct Case {
        const char* name;
        std::string offer;
        std::vector<std::string> kept;  // mids; empty: the offer is refused
        std::string group;              // the engine's BUNDLE line, "" for none
    };
    const std::string bundle = "a=group:BUNDLE a v d\r\n";
    std::vector<Case> cases = {
        {"bundled with an extra video outside",
         offerOf("a=group:BUNDLE audio video data\r\n",
                 {"audio 9 audio", "video 9 video", "application 9 data", "video 9 unbundled"}),
         {"audio", "video", "data"},
         "a=group:BUNDLE audio video data"},
        {"unbundled audio sections",
         offerOf("", {"audio 9 a1", "audio 9 a2", "audio 9 a3"}),
         {"a1"},
         ""},
        {"unbundled audio and video", offerOf("", {"audio 9 a", "video 9 v"}), {"a"}, ""},
        {"numeric mids, a second video in the bundle",
         offerOf("a=group:BUNDLE 0 1 2\r\n", {"audio 9 0", "video 9 1", "video 9 2"}),
         {"0", "1"},
         "a=group:BUNDLE 0 1"},
        {"bundle found after a stray section",
         offerOf(bundle, {"audio 9 x", "video 9 v", "audio 9 a", "application 9 d"}),
         {"v", "a", "d"},
         "a=group:BUNDLE a v d"},
        {"rejected by the offer, or not RTP",
         offerOf("", {"audio 0 off", "text 9 t", "audio 9 on"}),
         {"on"},
         ""},
        {"nothing usable", offerOf("", {"text 9 t", "audio 0 a"}), {}, ""},
        {"broken m-lines", "v=0\r\nm=\r\nm=audio\r\nm=video 9\r\n", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.kept.empty()) {
            EXPECT_THROW(rtc::sdp::shapeOffer(c.offer), std::invalid_argument);
            continue;
        }
        auto shaped = rtc::sdp::shapeOffer(c.offer);
        std::vector<std::string> kept;
        std::string engineAnswer = "v=0\r\ns=-\r\n";
        for (const auto& media : shaped.kept) {
            kept.push_back(media.mid);
            engineAnswer += "m=" + media.kind + " 9 X 96\r\na=mid:" + media.mid + "\r\n";
        }
        EXPECT_EQ(kept, c.kept);
        EXPECT_EQ(rtc::sdp::listMedia(shaped.text).size(), kept.size());
        std::smatch group;
        std::regex_search(shaped.text, group, std::regex("a=group:BUNDLE[^\r]*"));
        EXPECT_EQ(group.str(), c.group);

        // The answer has every section of the offer, in order; those left out have port 0.
        std::string expected, answered;
        for (const auto& media : rtc::sdp::listMedia(c.offer)) {
            expected += media.mid + (std::ranges::count(c.kept, media.mid) ? " " : ":0 ");
        }
        const std::string answer = rtc::sdp::completeAnswer(engineAnswer, shaped);
        const std::regex section(R"(m=\S+ (\d+)[^\r]*\r\n(c=[^\r]*\r\n)?a=mid:([^\r]*))");
        for (std::sregex_iterator at(answer.begin(), answer.end(), section), end; at != end; ++at) {
            answered += (*at)[3].str() + ((*at)[1] == "0" ? ":0 " : " ");
        }
        EXPECT_EQ(answered, expected);
    }
}

TEST(AnnexB, shortStartCodesBecomeLongAndNoByteIsLost) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> in, out;
    };
    const std::vector<Case> cases = {
        {"already long", {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x65}, {}},
        {"all short",
         {0, 0, 1, 0x67, 0xAA, 0, 0, 1, 0x68, 0, 0, 1, 0x65},
         {0, 0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0, 0, 0, 1, 0x65}},
        {"mixed", {0, 0, 0, 1, 0x67, 0, 0, 1, 0x65, 1}, {0, 0, 0, 1, 0x67, 0, 0, 0, 1, 0x65, 1}},
        {"start code at the very end", {0, 0, 1, 0x65, 0, 0, 1}, {0, 0, 0, 1, 0x65, 0, 0, 0, 1}},
        {"too short to hold one", {0, 0}, {}},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) {
        const auto& out = c.out.empty() ? c.in : c.out;  // empty: unchanged
        const auto* bytes = reinterpret_cast<const std::byte*>(out.data());
        EXPECT_EQ(rtc::withLongStartCodes(c.in.data(), c.in.size()),
                  rtc::binary(bytes, bytes + out.size()))
            << c.name;
    }
}

// The hooks are process-wide: after this test GStreamer and GLib stay quiet in this program.
TEST(EngineLog, warningsErrorsAndFailedCallbacksGoToTheLogAndNothingToTheConsole) {
    gst_init(nullptr, nullptr);
    GstDebugCategory* category = nullptr;
    GST_DEBUG_CATEGORY_INIT(category, "qvtest", 0, "engine log test");
    TempLog log;
    testing::internal::CaptureStderr();
    {
        rtc::EngineLog engine(log.log);
        GST_CAT_WARNING(category, "no transceiver for %s", "audio");
        GST_CAT_INFO(category, "chatty");
        GST_CAT_ERROR(category, "broken\nline");
        g_log("GStreamer", G_LOG_LEVEL_CRITICAL, "gst_object_unref: assertion failed");
        g_log("libnice", G_LOG_LEVEL_WARNING, "no route");
        g_message("chatty too");
        // A signal handler that throws must not unwind into GLib's frames.
        GstElement* element = gst_element_factory_make("fakesink", nullptr);
        rtc::glib::connect<void(GstElement*, GParamSpec*)>(
            element, "notify::name", [](GstElement*, GParamSpec*) { throw std::bad_alloc(); });
        gst_object_set_name(GST_OBJECT(element), "renamed");
        gst_object_unref(element);
    }
    GST_CAT_ERROR(category, "after the hook");
    g_log("GLib", G_LOG_LEVEL_WARNING, "after the hook");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(log.text(),
              "gstreamer_warning=qvtest: no transceiver for audio\n"
              "gstreamer_error=qvtest: broken\\x0Aline\n"
              "glib_critical=GStreamer: gst_object_unref: assertion failed\n"
              "glib_warning=libnice: no route\n"
              "glib_warning=quorvanta: signal handler failed: std::bad_alloc\n");
}

// Errors and warnings on a pipeline's bus: one line a second per element, made printable.
TEST(EngineLog, busErrorsAndWarningsAreLoggedAtMostOnceASecondPerElement) {
    using namespace std::chrono_literals;
    const auto start = rtc::BusLines::Clock::now();
    struct Case {
        std::chrono::milliseconds at;
        bool error;
        const char* element;
        const char* message;
        const char* debug;
        const char* line;  // nullptr: none
    };
    const std::vector<Case> cases = {
        {0ms, true, "depay0", "bad packet", "gstrtp.c(12)",
         "engine_error=depay0: bad packet (gstrtp.c(12))"},
        {200ms, false, "depay0", "again", "", nullptr},
        {300ms, false, "sink1", "late\r\n\x1b[2J", "",
         "engine_warning=sink1: late\\x0D\\x0A\\x1B[2J"},
        {999ms, true, "depay0", "still", "", nullptr},
        {1000ms, true, "depay0", "a second on", "", "engine_error=depay0: a second on"},
    };
    rtc::BusLines lines;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto line = lines.line(c.error, c.element, c.message, c.debug, start + c.at);
        EXPECT_EQ(line.value_or("none"), c.line ? c.line : "none");
    }

    // An element error posted on a real pipeline's bus reaches the log.
    gst_init(nullptr, nullptr);
    TempLog log;
    {
        rtc::EngineLog engine(log.log);
        GstElement* pipeline = gst_pipeline_new(nullptr);
        GstElement* element = gst_element_factory_make("identity", "provoked");
        gst_bin_add(GST_BIN(pipeline), element);
        rtc::logBusMessages(pipeline);
        GST_ELEMENT_ERROR(element, STREAM, DECODE, ("cannot decode"), ("frame %d", 7));
        gst_object_unref(pipeline);
    }
    const std::string text = log.text();
    EXPECT_NE(text.find("engine_error=provoked: cannot decode ("), std::string::npos) << text;
    EXPECT_NE(text.find("frame 7)\n"), std::string::npos) << text;
}

}  // namespace

// What the engine adapter takes in from the service: its ICE servers, and the SSRCs and
// sequence numbers of the RTP packets its sender uses (one stream per payload type).

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "rtc/EngineLog.hpp"
#include "rtc/IceSetup.hpp"
#include "rtc/LossTracker.hpp"
#include "rtc/SsrcLatch.hpp"
#include "support/TempDir.hpp"

namespace {

// Every URL reaches the engine, or a line names it (never its credentials) with the reason.
TEST(IceServers, everyUrlReachesTheEngineOrIsNamedWithItsReason) {
    struct Case {
        const char* url;
        const char* username;
        const char* password;
        const char* outcome;  // "stun=URI", "turn=URI" or the log line
    };
    const std::vector<Case> cases = {
        {"stun:a.example", "", "", "stun=stun://a.example:3478"},
        {"stun:b.example:19302", "", "",
         "ice_server_unused=stun:b.example:19302: the engine "
         "takes one STUN server"},
        {"stuns:c.example", "", "",
         "ice_server_unused=stuns:c.example:5349: the engine has no "
         "STUN over TLS"},
        {"turn:d.example?transport=tcp", "u@x", "p:w",
         "turn=turn://u%40x:p%3Aw@d.example:3478?transport=tcp"},
        {"turns:[2001:db8::1]", "u", "p", "turn=turns://u:p@[2001:db8::1]:5349"},
        {"turn:e.example:3479", "u", "p", "turn=turn://u:p@e.example:3479"},
        {"turn:f.example", "", "secret",
         "ice_server_unused=turn:f.example:3478: a TURN server "
         "needs a username and a credential"},
    };
    std::vector<rtc::IceServer> servers;
    std::vector<std::string> expected;
    for (const auto& c : cases) {
        rtc::IceServer server(c.url);
        server.username = c.username;
        server.password = c.password;
        servers.push_back(server);
        expected.push_back(c.outcome);
    }
    const rtc::IcePlan plan = rtc::planIceServers(servers);
    std::vector<std::string> outcomes;
    for (const auto& uri : plan.turn) {
        outcomes.push_back("turn=" + uri);
    }
    outcomes.insert(outcomes.end(), plan.unused.begin(), plan.unused.end());
    if (plan.stun) {
        outcomes.push_back("stun=" + *plan.stun);
    }
    std::sort(outcomes.begin(), outcomes.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(outcomes, expected);

    // The engine takes every TURN URI given: only the plan's lines reach the log.
    TempLog log;
    {
        rtc::EngineLog engine(log.log);
        rtc::Configuration config;
        config.iceServers = servers;
        config.bindAddress = "127.0.0.1";
        rtc::PeerConnection connection(config);
    }
    std::string lines;
    for (const auto& line : plan.unused) {
        lines += line + "\n";
    }
    EXPECT_EQ(log.text(), lines);
}

TEST(SsrcLatch, newerSsrcsCarryOnAsTheFirstAndReplacedOnesAreDropped) {
    struct Packet {
        bool rtcp;
        std::uint8_t payloadType;  // RTP only
        std::uint32_t ssrc;
        bool keep;
        std::uint32_t goesOnAs;
        bool firstExtra;
    };
    const std::vector<Packet> packets = {
        {false, 96, 1, true, 1, false},    // the video's first SSRC
        {false, 111, 9, true, 9, false},   // audio, a stream of its own
        {false, 96, 2, true, 1, true},     // the sender restarted: on as the first
        {false, 96, 2, true, 1, false},    //
        {true, 0, 2, true, 1, false},      // its reports too
        {false, 96, 1, false, 1, false},   // the replaced SSRC is gone for good
        {true, 0, 1, false, 1, false},     //
        {false, 96, 3, true, 1, false},    // reported once only
        {true, 0, 9, true, 9, false},      // the audio's reports stay as they are
        {true, 0, 77, false, 77, false},   // a sender of no stream
        {false, 100, 5, false, 5, false},  // a payload type the answer did not take
        {false, 111, 9, true, 9, false},   //
    };
    rtc::SsrcLatch latch;
    latch.allow({96, 97, 111});
    for (std::size_t i = 0; i < packets.size(); ++i) {
        const auto& p = packets[i];
        auto verdict = p.rtcp ? latch.rtcp(p.ssrc) : latch.rtp(p.payloadType, p.ssrc);
        EXPECT_EQ(verdict.keep, p.keep) << i;
        if (verdict.keep) {
            EXPECT_EQ(verdict.ssrc, p.goesOnAs) << i;
        }
        EXPECT_EQ(verdict.firstExtra, p.firstExtra) << i;
    }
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

}  // namespace

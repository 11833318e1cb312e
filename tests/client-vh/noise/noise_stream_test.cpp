/*
 * Exercises NoiseStream over real loopback TCP sockets. A helper drives the three handshake
 * messages, each framed with a 2-byte big-endian length, between two HandshakeStates and records
 * each side's first error and transport state. One test checks matching and mismatched setups and
 * then swaps data through two NoiseStreams. The RawPeer fixture pairs a NoiseStream with a raw
 * socket that holds the peer's transport state, so tests can read and forge messages directly:
 * splitting large writes, partial reads, decrypt failures, end of stream, shutdown and nonce
 * exhaustion.
 */
#include "noise/noise_stream.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/as_tuple.hpp>
#include <chrono>
#include <functional>
#include <limits>
#include <string>

#include "noise/link_params.hpp"

namespace tarvellon::noise {
namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using asio::ip::tcp;

// A connected pair of loopback sockets.
struct Loopback {
  // io is declared first, so the sockets are built after it and destroyed before it.
  asio::io_context io;
  tcp::socket client{io};
  tcp::socket server{io};

  Loopback() {
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(acceptor.local_endpoint());
    acceptor.accept(server);
  }

  // Runs two coroutines to completion (bounded in time; a hang fails the test).
  void run(asio::awaitable<void> a, asio::awaitable<void> b) {
    // finish rethrows a coroutine's exception out of run_for, so a throw fails the test instead of
    // being lost; done counts only clean completions.
    int done = 0;
    auto finish = [&done](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
      ++done;
    };
    asio::co_spawn(io, std::move(a), finish);
    asio::co_spawn(io, std::move(b), finish);
    io.run_for(std::chrono::seconds(20));
    ASSERT_EQ(done, 2) << "the exchange did not finish";
  }
};

asio::awaitable<std::error_code> send_frame(tcp::socket& s, const Bytes& body) {
  // The length field holds only 16 bits, so a 300-byte body gets the prefix 0x01 0x2C.
  Bytes framed{static_cast<std::uint8_t>(body.size() >> 8), static_cast<std::uint8_t>(body.size())};
  framed.insert(framed.end(), body.begin(), body.end());
  // Errors are returned, not thrown, so a closed peer ends the flow quietly.
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(framed), as_tuple(use_awaitable));
  co_return ec;
}

// Nothing when the connection ends first.
asio::awaitable<std::optional<Bytes>> recv_frame(tcp::socket& s) {
  std::uint8_t len[2];
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(len), as_tuple(use_awaitable));
  if (ec) co_return std::nullopt;
  // The body size comes from the two length bytes, high byte first.
  Bytes body(static_cast<std::size_t>(len[0]) << 8 | len[1]);
  auto [ec2, n2] = co_await asio::async_read(s, asio::buffer(body), as_tuple(use_awaitable));
  if (ec2) co_return std::nullopt;
  body.resize(n2);
  co_return body;
}

// A random 32-byte secret; a failure of the random source is only recorded.
Secret32 fresh_key() {
  Secret32 k;
  EXPECT_TRUE(random_bytes(k.span()).ok());
  return k;
}

// The defaults give plain XX in first-contact mode with no pairing code; a code turns into a psk
// derived from it and the fixed server id.
struct Side {
  std::string_view pattern = PATTERN_XX;
  std::uint8_t mode = MODE_FIRST_CONTACT;
  std::optional<std::string> pairing_code;
};

// An empty error string means that side finished; each transport is set only when its side
// completes all three messages, and init_saw_static is taken right after message 2 is read.
struct Outcome {
  std::string initiator_error;  // "msgN: {text}" as the connecting side reports it
  std::string responder_error;
  std::optional<TransportState> init_transport;
  std::optional<TransportState> resp_transport;
  std::optional<PublicKey> init_saw_static;
};

// The three handshake messages between our initiator (client) and our responder (server).
Outcome handshake(Loopback& lo, const Side& client, const Side& server,
                  const Secret32& server_key) {
  Outcome out;
  // Both sides salt the psk with the same id, so only the code can make their keys differ.
  const std::string server_id = "telefono-1";
  auto make = [&](const Side& side, bool initiator, const Secret32& key) {
    HandshakeConfig cfg;
    cfg.protocol_name = side.pattern;
    cfg.initiator = initiator;
    auto prologue = link_prologue(side.mode);
    cfg.prologue = prologue;
    cfg.local_static = key;
    if (side.pairing_code) cfg.psk = derive_pairing_psk(*side.pairing_code, server_id);
    auto hs = HandshakeState::create(cfg);
    EXPECT_TRUE(hs.ok());
    return std::move(hs).value();
  };
  // The client's static key is fresh each call; the server's key comes from the caller so the
  // static key the client saw can be checked.
  HandshakeState init = make(client, true, fresh_key());
  HandshakeState resp = make(server, false, server_key);

  auto client_flow = [&]() -> asio::awaitable<void> {
    auto m1 = init.write_message({});
    co_await send_frame(lo.client, *m1);
    auto m2 = co_await recv_frame(lo.client);
    if (!m2) {
      out.initiator_error = "msg2: connection closed";
      co_return;
    }
    // On failure the client closes its socket, so the server's pending read of message 3 ends as
    // "msg3: connection closed" instead of hanging.
    if (auto r = init.read_message(*m2); !r) {
      out.initiator_error = "msg2: " + r.error().text();
      lo.client.close();
      co_return;
    }
    out.init_saw_static = init.remote_static();
    auto m3 = init.write_message({});
    co_await send_frame(lo.client, *m3);
    out.init_transport = *init.into_transport();
  };
  auto server_flow = [&]() -> asio::awaitable<void> {
    auto m1 = co_await recv_frame(lo.server);
    if (!m1) {
      out.responder_error = "msg1: connection closed";
      co_return;
    }
    // The server just returns on failure without closing, so a client that already finished keeps
    // its transport state.
    if (auto r = resp.read_message(*m1); !r) {
      out.responder_error = "msg1: " + r.error().text();
      co_return;
    }
    co_await send_frame(lo.server, *resp.write_message({}));
    auto m3 = co_await recv_frame(lo.server);
    if (!m3) {
      out.responder_error = "msg3: connection closed";
      co_return;
    }
    if (auto r = resp.read_message(*m3); !r) {
      out.responder_error = "msg3: " + r.error().text();
      co_return;
    }
    out.resp_transport = *resp.into_transport();
  };
  lo.run(client_flow(), server_flow());
  return out;
}

TEST(NoiseStreamLoopback, HandshakeOutcomes) {
  struct Case {
    const char* name;
    Side client;
    Side server;
    const char* initiator_error;
    const char* responder_error;
  } cases[] = {
      {"xx", {PATTERN_XX, MODE_FIRST_CONTACT, {}}, {PATTERN_XX, MODE_FIRST_CONTACT, {}}, "", ""},
      {"xxpsk3",
       {PATTERN_XXPSK3, MODE_PAIRING, "123456"},
       {PATTERN_XXPSK3, MODE_PAIRING, "123456"},
       "",
       ""},
      {"wrong pairing code",
       {PATTERN_XXPSK3, MODE_PAIRING, "123456"},
       {PATTERN_XXPSK3, MODE_PAIRING, "654321"},
       "",
       "msg3: decrypt error"},
      {"mode byte differs",
       {PATTERN_XX, MODE_PINNED, {}},
       {PATTERN_XX, MODE_FIRST_CONTACT, {}},
       "msg2: decrypt error",
       "msg3: connection closed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Loopback lo;
    const Secret32 server_key = fresh_key();
    Outcome out = handshake(lo, c.client, c.server, server_key);
    EXPECT_EQ(out.initiator_error, c.initiator_error);
    EXPECT_EQ(out.responder_error, c.responder_error);
    if (*c.initiator_error == '\0') {
      // The client sees the server's real static key before it sends message 3.
      ASSERT_TRUE(out.init_saw_static.has_value());
      EXPECT_EQ(*out.init_saw_static, *x25519_public(server_key));
    }
    // Traffic through NoiseStream is tried only when both sides finished.
    if (*c.initiator_error != '\0' || *c.responder_error != '\0') continue;

    auto client = NoiseStream::create(std::move(lo.client), std::move(*out.init_transport));
    auto server = NoiseStream::create(std::move(lo.server), std::move(*out.resp_transport));
    ASSERT_TRUE(client.ok() && server.ok());
    const std::string ping = "hola servidor", pong = "hola cliente";
    std::string got_ping(ping.size(), '\0'), got_pong(pong.size(), '\0');
    auto client_flow = [&]() -> asio::awaitable<void> {
      co_await asio::async_write(*client, asio::buffer(ping), use_awaitable);
      co_await asio::async_read(*client, asio::buffer(got_pong), use_awaitable);
    };
    auto server_flow = [&]() -> asio::awaitable<void> {
      co_await asio::async_read(*server, asio::buffer(got_ping), use_awaitable);
      co_await asio::async_write(*server, asio::buffer(pong), use_awaitable);
    };
    // The handshake's run left the io_context stopped, and it must be restarted before running
    // again.
    lo.io.restart();
    lo.run(client_flow(), server_flow());
    EXPECT_EQ(got_ping, ping);
    EXPECT_EQ(got_pong, pong);
  }
}

// One side a NoiseStream, the other the raw socket with the matching transport state, so that
// the test sees and forges the messages themselves.
struct RawPeer : ::testing::Test {
  std::unique_ptr<Loopback> lo;
  std::optional<NoiseStream> stream;  // declared after lo: destroyed before its io_context
  TransportState peer;                // the raw side's cipher states

  // The old stream is reset first because make_unique replaces lo and destroys the old io_context
  // that the stream still uses; the tests call SetUp again to start each case on a fresh
  // connection.
  void SetUp() override {
    stream.reset();
    lo = std::make_unique<Loopback>();
    Secret32 k1 = fresh_key(), k2 = fresh_key();
    auto out = handshake(*lo, {}, {}, k2);
    ASSERT_TRUE(out.init_transport && out.resp_transport);
    // The raw side plays the responder, so its send state seals messages the stream can open.
    peer = std::move(*out.resp_transport);
    auto s = NoiseStream::create(std::move(lo->client), std::move(*out.init_transport));
    ASSERT_TRUE(s.ok());
    stream.emplace(std::move(s).value());
    lo->io.restart();
  }

  // Each call uses up one send nonce, so sealed messages must reach the stream in the order they
  // were sealed.
  Bytes seal_message(const std::string& plain) {
    auto ct = peer.send.encrypt_with_ad(
        {}, ByteView(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
    Bytes framed{static_cast<std::uint8_t>(ct->size() >> 8), static_cast<std::uint8_t>(ct->size())};
    framed.insert(framed.end(), ct->begin(), ct->end());
    return framed;
  }

  void raw_send(const Bytes& bytes) { asio::write(lo->server, asio::buffer(bytes)); }

  // One read_some of the stream into a buffer of `room` bytes.
  std::pair<std::error_code, std::string> read_once(std::size_t room) {
    std::string buf(room, '\0');
    std::pair<std::error_code, std::size_t> r;
    bool done = false;
    asio::co_spawn(
        lo->io,
        [&]() -> asio::awaitable<void> {
          // read_some returns an error code and a byte count instead of throwing, so failures can
          // be compared.
          r = co_await stream->reader().read_some(asio::buffer(buf));
          done = true;
        },
        asio::detached);
    lo->io.restart();
    lo->io.run_for(std::chrono::seconds(10));
    EXPECT_TRUE(done);
    // Only the bytes the read reported are kept.
    buf.resize(r.second);
    return {r.first, buf};
  }
};

// A ciphertext of 65535 bytes is 65519 bytes of plaintext plus the 16-byte tag; the remaining
// 70000 - 65519 = 4481 bytes plus the tag make 4497.
TEST_F(RawPeer, LargeWriteGoesOutAsTwoMessages) {
  std::string data(70000, 'x');
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
  bool done = false;
  asio::co_spawn(
      lo->io,
      [&]() -> asio::awaitable<void> {
        co_await asio::async_write(*stream, asio::buffer(data), use_awaitable);
        done = true;
      },
      asio::detached);
  lo->io.run_for(std::chrono::seconds(10));
  ASSERT_TRUE(done);
  std::string received;
  for (std::size_t want : {std::size_t{65535}, std::size_t{4497}}) {
    std::uint8_t len[2];
    asio::read(lo->server, asio::buffer(len));
    EXPECT_EQ(static_cast<std::size_t>(len[0]) << 8 | len[1], want);
    Bytes ct(want);
    asio::read(lo->server, asio::buffer(ct));
    auto pt = peer.recv.decrypt_with_ad({}, ct);
    ASSERT_TRUE(pt.ok());
    received.append(pt->begin(), pt->end());
  }
  EXPECT_EQ(received, data);
}

// One decrypted 100-byte message is held by the stream and handed out in ten 10-byte reads.
TEST_F(RawPeer, SmallBufferDrainsOneMessageOverManyReads) {
  std::string plain(100, '\0');
  for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<char>('a' + i % 26);
  raw_send(seal_message(plain));
  std::string got;
  for (int i = 0; i < 10; ++i) {
    auto [ec, part] = read_once(10);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_EQ(part.size(), 10u);
    got += part;
  }
  EXPECT_EQ(got, plain);
  // An empty message delivers nothing; the read goes on to the next one.
  Bytes both = seal_message("");
  Bytes next = seal_message("fin");
  both.insert(both.end(), next.begin(), next.end());
  // Both frames go out in one write, so the read has to step past the empty message by itself.
  raw_send(both);
  auto [ec, part] = read_once(10);
  EXPECT_FALSE(ec);
  EXPECT_EQ(part, "fin");
}

// A spoiled tag, a 15-byte body shorter than the 16-byte tag, and an empty body must all fail the
// same way, with no bytes delivered.
TEST_F(RawPeer, BrokenMessagesFailWithTheDecryptText) {
  struct Case {
    const char* name;
    std::function<Bytes(RawPeer&)> make;
  } cases[] = {
      {"last byte changed",
       [](RawPeer& p) {
         Bytes m = p.seal_message("datos");
         m.back() ^= 0x80;
         return m;
       }},
      {"length 15",
       [](RawPeer&) { return Bytes{0, 15, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}; }},
      {"length 0",
       [](RawPeer&) {
         return Bytes{0, 0};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    raw_send(c.make(*this));
    auto [ec, part] = read_once(64);
    EXPECT_EQ(ec, make_error_code(StreamErrc::decrypt_failed));
    EXPECT_EQ(ec.message(), "descifrado Noise falló");
    EXPECT_TRUE(part.empty());
  }
}

// The sealed message is 42 bytes on the wire: 2 length bytes, 24 of plaintext and a 16-byte tag; a
// close at any cut point must give eof, not a decrypt error.
TEST_F(RawPeer, PeerClosingGivesEndOfStream) {
  struct Case {
    const char* name;
    std::size_t keep;  // bytes of a 40-byte message sent before closing
  } cases[] = {{"between messages", 0}, {"inside the length", 1}, {"inside a message", 20}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Bytes m = seal_message(std::string(24, 'z'));
    m.resize(c.keep);
    if (!m.empty()) raw_send(m);
    lo->server.close();
    auto [ec, part] = read_once(64);
    EXPECT_EQ(ec, asio::error::eof);
    EXPECT_TRUE(part.empty());
  }
}

TEST_F(RawPeer, ShutdownSendsWhatIsLeftThenEndsTheStream) {
  // would_block is a placeholder, so a shutdown that never ran still fails the check.
  std::error_code shut = asio::error::would_block;
  asio::co_spawn(
      lo->io,
      [&]() -> asio::awaitable<void> {
        const std::string a = "adios";
        // write_some reports plaintext bytes accepted, here all 5.
        auto [ec, n] = co_await stream->writer().write_some(asio::buffer(a));
        EXPECT_FALSE(ec);
        EXPECT_EQ(n, 5u);
        shut = co_await stream->writer().shutdown();
      },
      asio::detached);
  lo->io.run_for(std::chrono::seconds(10));
  EXPECT_FALSE(shut) << shut.message();
  std::uint8_t len[2];
  asio::read(lo->server, asio::buffer(len));
  Bytes ct(static_cast<std::size_t>(len[0]) << 8 | len[1]);
  asio::read(lo->server, asio::buffer(ct));
  auto pt = peer.recv.decrypt_with_ad({}, ct);
  ASSERT_TRUE(pt.ok());
  EXPECT_EQ(std::string(pt->begin(), pt->end()), "adios");
  std::uint8_t more;
  std::error_code ec;
  // After the one frame the raw side sees end of stream, so shutdown sent what was pending and
  // then closed the sending direction.
  EXPECT_EQ(lo->server.read_some(asio::buffer(&more, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

TEST_F(RawPeer, ExhaustedSendCounterFailsTheWrite) {
  // At max - 1 the first write still seals with the last allowed nonce; the second would need the
  // maximum value and fails with encrypt_failed, after the first has reported all 9 bytes.
  stream->writer().set_send_nonce_for_test(std::numeric_limits<std::uint64_t>::max() - 1);
  std::vector<std::pair<std::error_code, std::size_t>> results;
  asio::co_spawn(
      lo->io,
      [&]() -> asio::awaitable<void> {
        const std::string a = "penultimo", b = "sobra";
        results.push_back(co_await stream->writer().write_some(asio::buffer(a)));
        results.push_back(co_await stream->writer().write_some(asio::buffer(b)));
      },
      asio::detached);
  lo->io.run_for(std::chrono::seconds(10));
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].first);
  EXPECT_EQ(results[0].second, 9u);
  EXPECT_EQ(results[1].first, make_error_code(StreamErrc::encrypt_failed));
  EXPECT_EQ(results[1].first.message(), "cifrado Noise falló");
}

}  // namespace
}  // namespace tarvellon::noise

/*
 * Feeds each advertised peer address to peer_from and checks the outcome against a table: accepted
 * cases must give the listed host and port, and refused ones must return an error that quotes the
 * address. The accepted cases are an IPv4 host, a named host with a trailing slash, and a
 * bracketed IPv6 host, which comes back without its brackets. The refused cases are https, a
 * missing port, port 0, port 70000, a path, a user part, an empty host and a missing scheme.
 */
#include <string>

#include <gtest/gtest.h>

#include "brask/server/cluster/forward.h"

namespace brask::server::cluster {
namespace {

struct PeerCase {
  std::string address;
  std::string host;  // empty: refused
  std::string port;
};

class AdvertisedAddress : public ::testing::TestWithParam<PeerCase> {};

TEST_P(AdvertisedAddress, ReadsHostAndPortOrRefuses) {
  const auto& c = GetParam();
  const auto peer = peer_from(c.address);
  if (c.host.empty()) {
    ASSERT_FALSE(peer.has_value()) << c.address;
    // The refusal must name the address it could not read, so the check looks for the whole input
    // inside the error text.
    EXPECT_NE(peer.error().find(c.address), std::string::npos) << peer.error();
    return;
  }
  ASSERT_TRUE(peer.has_value()) << peer.error();
  EXPECT_EQ(peer->host, c.host);
  EXPECT_EQ(peer->port, c.port);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AdvertisedAddress,
    ::testing::Values(PeerCase{"http://10.0.0.7:3000", "10.0.0.7", "3000"},
                      PeerCase{"http://brask-2.internal:8080/", "brask-2.internal", "8080"},
                      PeerCase{"http://[fd00::2]:3000", "fd00::2", "3000"},
                      PeerCase{"https://10.0.0.7:3000", "", ""},  // servers speak plain HTTP
                      PeerCase{"http://10.0.0.7", "", ""},        // the port is not guessed
                      PeerCase{"http://10.0.0.7:0", "", ""},
                      PeerCase{"http://10.0.0.7:70000", "", ""},
                      PeerCase{"http://10.0.0.7:3000/api", "", ""},
                      PeerCase{"http://user@10.0.0.7:3000", "", ""},
                      PeerCase{"http://:3000", "", ""}, PeerCase{"10.0.0.7:3000", "", ""}));

}  // namespace
}  // namespace brask::server::cluster

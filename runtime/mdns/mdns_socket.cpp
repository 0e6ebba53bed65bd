#include "runtime/mdns/mdns_socket.h"

#include <cstdio>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "runtime/mdns/mdns_on_link.h"
#include "runtime/net/socket_poll.h"

namespace ot {
namespace {

// The four bytes are copied as they stand: Ipv4Address holds the first octet first, which is
// already network order, so no htonl is needed.
in_addr inAddress(const Ipv4Address& address) {
  in_addr in;
  std::memcpy(&in, address.data(), address.size());
  return in;
}

void joinGroup(int handle, const Ipv4Address& interfaceAddress) {
  ip_mreq request{};
  request.imr_multiaddr = inAddress(kMdnsGroup);
  request.imr_interface = inAddress(interfaceAddress);
  // A second join of the same interface fails harmlessly; both are tried.
  (void)setsockopt(handle, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request);
}

bool bindToMdnsPort(int handle) {
  const int on = 1;
  (void)setsockopt(handle, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kMdnsPort);
  address.sin_addr.s_addr = htonl(INADDR_ANY);
  if (bind(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return false;
  }
  joinGroup(handle, Ipv4Address{0, 0, 0, 0});
  joinGroup(handle, kLoopbackAddress);
  // Answers leave with IP TTL 255 (RFC 6762 section 11), multicast and
  // unicast alike: queriers that check it take a lower one for a packet from
  // off the link. 224.0.0.251 is link-local: no router forwards it, whatever
  // its TTL.
  const int ttl = 255;
  (void)setsockopt(handle, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  (void)setsockopt(handle, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl);
  return true;
}

}  // namespace

MdnsSocket::~MdnsSocket() { closeMdnsSocket(*this); }

bool MdnsSocket::sendDatagram(std::span<const uint8_t> bytes, const Ipv4Address& address,
                              uint16_t port) {
  if (!open_) return false;
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  target.sin_addr = inAddress(address);
  const ssize_t sent = sendto(handle_, bytes.data(), bytes.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&target), sizeof target);
  // A short send counts as a failure, as does an error return of -1.
  return sent >= 0 && static_cast<size_t>(sent) == bytes.size();
}

int32_t MdnsSocket::receiveDatagram(uint8_t* buffer, int32_t capacity, Ipv4Address& source,
                                    uint16_t& sourcePort, int32_t waitMs) {
  // A negative capacity would become a huge size_t for recvfrom, so it is refused before any wait.
  if (!open_ || capacity < 0) return -1;
  pollfd entry{handle_, POLLIN, 0};
  // A timeout, a poll error, or a wake without POLLIN (an error or hang-up alone) each report
  // nothing received.
  if (pollRetrying(&entry, 1, waitMs) <= 0 || !(entry.revents & POLLIN)) return -1;
  sockaddr_storage from{};
  socklen_t fromLength = sizeof from;
  const ssize_t received = recvfrom(handle_, buffer, static_cast<size_t>(capacity), 0,
                                    reinterpret_cast<sockaddr*>(&from), &fromLength);
  // Only IPv4 senders are reported; a datagram from any other family is consumed but yields -1.
  if (received < 0 || from.ss_family != AF_INET) return -1;
  const auto& in = reinterpret_cast<const sockaddr_in&>(from);
  std::memcpy(source.data(), &in.sin_addr, source.size());
  sourcePort = ntohs(in.sin_port);
  return static_cast<int32_t>(received);
}

void MdnsSocket::sendMulticastOnLoopback() {
  const in_addr loopback = inAddress(kLoopbackAddress);
  (void)setsockopt(handle_, IPPROTO_IP, IP_MULTICAST_IF, &loopback, sizeof loopback);
}

bool MdnsSocket::isOnLinkSource(const Ipv4Address& source) {
  return isOnLink(source, directlyConnectedSubnets());
}

void MdnsSocket::close() { closeMdnsSocket(*this); }

std::string MdnsSocket::describe() const {
  char text[40];
  // The handle is printed as its low 16 bits, read as signed, which keeps the text within 40
  // bytes.
  snprintf(text, sizeof text, "<MdnsSocket>(%d, %d)", int{static_cast<int16_t>(handle_)},
           open_ ? 1 : 0);
  return text;
}

std::unique_ptr<MdnsSocket> openMdnsSocket(bool bindToPort) {
  // SOCK_CLOEXEC keeps the descriptor out of programs started by exec.
  const int handle = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
  if (handle < 0) return nullptr;
  // The handle is closed here because no MdnsSocket owns it yet.
  if (bindToPort && !bindToMdnsPort(handle)) {
    ::close(handle);
    return nullptr;
  }
  return std::make_unique<MdnsSocket>(handle);
}

void closeMdnsSocket(MdnsSocket& socket) {
  // open_ makes a second call, and the destructor after close, do nothing, so the descriptor
  // number is never closed twice.
  if (!socket.open_) return;
  ::close(socket.handle_);
  socket.open_ = false;
}

}  // namespace ot

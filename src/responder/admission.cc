// Admission: which connections a worker takes. Each listening socket has
// a room of its own among the worker's connections, which no other
// socket's take, and on a Unix socket no one account (the connecting
// process's user, as the kernel tells it) holds more than three quarters of
// it: its connections past that are closed at once, unread, so that the
// other web servers' always find room.
#include <stdio.h>
#include <sys/socket.h>

#include "responder/internal.h"

namespace responder {

void Admission::Setup(const Listeners& listeners, uint32_t max_connections) {
  count_ = listeners.count;
  const uint32_t room = max_connections / static_cast<uint32_t>(count_);
  for (size_t i = 0; i < count_; ++i) {
    Listener& l = listeners_[i];
    l.socket.fd = listeners.fds[i];
    int domain = 0;
    socklen_t length = sizeof domain;
    // A TCP socket's peers have no account the kernel knows of: they are
    // all one, and held as one.
    l.by_account =
        getsockopt(l.socket.fd, SOL_SOCKET, SO_DOMAIN, &domain, &length) == 0 && domain == AF_UNIX;
    l.room = room > 0 ? room : 1;
    l.share = l.room / 4 * 3 > 0 ? l.room / 4 * 3 : 1;
  }
}

// The entry of `uid` in `l`'s accounts: its own, or a free one that it
// takes, or the last, which the many beyond the table share.
uint8_t Admission::AccountSlot(Listener* l, uid_t uid) {
  Account* accounts = l->accounts;
  size_t free_slot = kAccountSlots;
  for (size_t i = 0; i + 1 < kAccountSlots; ++i) {
    if (accounts[i].count > 0 && accounts[i].uid == uid) return static_cast<uint8_t>(i);
    if (accounts[i].count == 0 && free_slot == kAccountSlots) free_slot = i;
  }
  if (free_slot == kAccountSlots) return static_cast<uint8_t>(kAccountSlots - 1);
  accounts[free_slot].uid = uid;
  return static_cast<uint8_t>(free_slot);
}

bool Admission::Admit(size_t i, int fd, uint8_t* account) {
  Listener* l = &listeners_[i];
  *account = kNoAccount;
  if (l->by_account) {
    // The kernel's word for who connected, taken when it connected: the
    // peer cannot choose it.
    ucred peer = {};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
      // Not expected on a Unix socket; a connection with no account is held
      // as one of the many beyond the table.
      peer.uid = static_cast<uid_t>(-1);
    }
    const uint8_t slot = AccountSlot(l, peer.uid);
    if (l->accounts[slot].count >= l->share) {
      ++refused_;
      refused_uid_ = peer.uid;
      refused_share_ = l->share;
      SayRefusals(NowMs());
      return false;
    }
    ++l->accounts[slot].count;
    *account = slot;
  }
  ++l->held;
  return true;
}

void Admission::Release(size_t i, uint8_t account) {
  Listener& l = listeners_[i];
  if (account != kNoAccount) --l.accounts[account].count;
  --l.held;
}

// An account that keeps connecting past its share (a web server gone
// wrong, or one that serves far more than the others) is seen in the log,
// and cannot fill the log by connecting.
void Admission::SayRefusals(int64_t now) {
  if (refused_ == 0 || now < next_refusal_log_ms_) return;
  char what[160];
  snprintf(what, sizeof what,
           "refused %u connection%s past its account's share (%u) of a worker's connections, "
           "the last from user %lu",
           static_cast<unsigned>(refused_), refused_ == 1 ? "" : "s",
           static_cast<unsigned>(refused_share_), static_cast<unsigned long>(refused_uid_));
  Say(program_, what);
  refused_ = 0;
  next_refusal_log_ms_ = now + kRefusalLogMs;
}

}  // namespace responder

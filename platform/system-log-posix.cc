// The system's own log on POSIX: journald's native protocol when its socket
// is there, otherwise a syslog datagram to /dev/log. One datagram, which
// waits for room in the service's queue for two seconds at most, as the
// Windows build bounds its event call: a flood of others' messages does not
// push it out, and a stopped service with a full queue holds the run no
// longer (syslog(3) and libsystemd would wait for ever).
#include <errno.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "platform.h"

// The journal's MESSAGE_ID of each kind of event, fixed for good so that
// queries and alerts can match on it.
static const char* const kMessageIds[] = {
    "4c5d7652843849b2946b5710746e7416",  // recorded
    "e67ab5de23d949d4974a4296caaede28",  // not recorded
    "df956c95629b4867852f4d151a68a3b1",  // no description
    "f5bff0b45f9a4ed5ab40e276c7427dec",  // started
};

// How long a datagram waits for room in the service's queue.
static const int kSendWait = 2000;  // milliseconds

static int64_t GetMonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

// Sends one datagram to the socket at `path`; 0 when sent, otherwise errno.
// Connected, so that a full queue at the other end can be waited on.
static int SendDatagram(const char* path, const std::string& data) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  struct sockaddr_un address;
  memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  strncpy(address.sun_path, path, sizeof address.sun_path - 1);
  int error = 0;
  if (connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) {
    error = errno;
    close(fd);
    return error;
  }
  const int64_t deadline = GetMonotonicMs() + kSendWait;
  for (;;) {
    if (send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      error = errno;
      break;
    }
    int64_t left = deadline - GetMonotonicMs();
    if (left <= 0) {
      error = EAGAIN;
      break;
    }
    struct pollfd room = {fd, POLLOUT, 0};
    poll(&room, 1, (int)left);
  }
  close(fd);
  return error;
}

// Can the value go as "NAME=value\n"? Only printable ASCII does so
// unambiguously; anything else goes in the binary form, with its length.
static int IsPlainValue(const char* value) {
  for (const unsigned char* p = (const unsigned char*)value; *p; ++p) {
    if (*p < 0x20 || *p >= 0x7F) return 0;
  }
  return 1;
}

static void AddJournalField(std::string* datagram, const char* name, const char* value) {
  *datagram += name;
  if (IsPlainValue(value)) {
    *datagram += '=';
    *datagram += value;
  } else {
    *datagram += '\n';
    uint64_t length = strlen(value);
    for (int i = 0; i < 8; ++i) *datagram += (char)((length >> (8 * i)) & 0xFF);
    *datagram += value;
  }
  *datagram += '\n';
}

static std::string FormatJournalEntry(const SystemEvent& event) {
  std::string datagram;
  AddJournalField(&datagram, "MESSAGE", event.message);
  AddJournalField(&datagram, "PRIORITY", event.is_error ? "3" : "6");
  AddJournalField(&datagram, "SYSLOG_IDENTIFIER", "doVuvidu");
  AddJournalField(&datagram, "MESSAGE_ID", kMessageIds[event.kind]);
  AddJournalField(&datagram, "DOVUVIDU_TITLE", event.title);
  AddJournalField(&datagram, "DOVUVIDU_VERSION", event.version);
  // The start has no status yet, and the outcome no command of its own.
  if (event.kind == kEventStarted) {
    AddJournalField(&datagram, "DOVUVIDU_COMMAND", event.command_line);
    AddJournalField(&datagram, "DOVUVIDU_FOLDER", event.folder);
  } else {
    AddJournalField(&datagram, "DOVUVIDU_STATUS", event.status);
  }
  AddJournalField(&datagram, "DOVUVIDU_TIME", event.time_text);
  AddJournalField(&datagram, "DOVUVIDU_LOG", event.log_path);
  return datagram;
}

// The length of the well-formed UTF-8 sequence of two to four bytes at p,
// or 0 when there is none (a stray, overlong or surrogate sequence).
static size_t MeasureUtf8(const unsigned char* p) {
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (*p >= 0xC2 && *p <= 0xDF) {
    length = 2;
  } else if (*p >= 0xE0 && *p <= 0xEF) {
    length = 3;
    if (*p == 0xE0) low = 0xA0;
    if (*p == 0xED) high = 0x9F;
  } else if (*p >= 0xF0 && *p <= 0xF4) {
    length = 4;
    if (*p == 0xF0) low = 0x90;
    if (*p == 0xF4) high = 0x8F;
  }
  if (length == 0 || p[1] < low || p[1] > high) return 0;
  for (size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Syslog carries text: control bytes, bytes that are not UTF-8 and the
// backslash itself go as \xHH, so that every value can be read back whole.
static std::string EscapeSyslogText(const char* text) {
  std::string escaped;
  for (const unsigned char* p = (const unsigned char*)text; *p;) {
    size_t length = *p >= 0x80 ? MeasureUtf8(p) : 1;
    if (length > 1) {
      escaped.append((const char*)p, length);
      p += length;
      continue;
    }
    if (*p < 0x20 || *p == 0x7F || *p >= 0x80 || *p == '\\') {
      char hex[5];
      snprintf(hex, sizeof hex, "\\x%02X", *p);
      escaped += hex;
    } else {
      escaped += (char)*p;
    }
    ++p;
  }
  return escaped;
}

static std::string FormatSyslogLine(const SystemEvent& event) {
  // Facility user (1), severity err (3) or info (6), as syslog(3) sends it.
  char head[64];
  time_t now = time(NULL);
  struct tm local;
  localtime_r(&now, &local);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &local);
  snprintf(head, sizeof head, "<%d>%s doVuvidu[%ld]: ", 8 + (event.is_error ? 3 : 6), stamp,
           (long)getpid());
  return head + EscapeSyslogText(event.message);
}

void PublishSystemEvent(const SystemEvent& event) {
  int error = SendDatagram("/run/systemd/journal/socket", FormatJournalEntry(event));
  // No journal socket: syslog.
  if (error == ENOENT) SendDatagram("/dev/log", FormatSyslogLine(event));
}

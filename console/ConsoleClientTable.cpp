/*
 * Keeps one record per console connection, keyed by its socket descriptor, in a process-wide
 * hashmap that stores each ConsoleClient by value. Every public call first finds the map's own
 * copy through Lookup and works on its input and output ByteBuffers in place. Incoming bytes are
 * appended to the input block up to the line limit and then peeked and consumed by the caller.
 * Replies are appended to the output block and pushed out with non-blocking sends. A failed send
 * or an overflowing queue sets `broken`, after which sends and flushes refuse the connection.
 */
#include "ConsoleClientTable.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "VXLOGManager.h"

namespace {

LogCategory s_cat("Console");

// Reply bytes a connection starts with room for.
constexpr int32_t kInitialOutputSize = 256;

// `count` is kept beside the map because the map has no entry count of its own; add and remove
// adjust it in step with each insert and removal.
struct ClientTable {
  hashmap map = {0, nullptr};
  int32_t count = 0;
};

ClientTable g_Clients;

// The record of `fd`, or null.
ConsoleClient* Lookup(int fd) {
  int32_t length = 0;
  void* value = hashmap_get(&g_Clients.map, &fd, sizeof(fd), &length);
  // A value whose stored length is not a full ConsoleClient is treated as absent, so callers never
  // cast a shorter block.
  if (value == nullptr || length != static_cast<int32_t>(sizeof(ConsoleClient))) return nullptr;
  return static_cast<ConsoleClient*>(value);
}

void ReleaseBlocks(ConsoleClient* client) {
  buffer_release(&client->input);
  buffer_release(&client->output);
}

// From now on nothing more is sent to the connection; the server closes it.
void MarkBroken(int fd, ConsoleClient* client, const char* why) {
  if (client->broken == 0) VXLOG(s_cat.Get(), INFO, "console connection %d dropped: %s\n", fd, why);
  client->broken = 1;
  // Asking for one byte more than is pending makes buffer_consume drop everything and rewind head
  // and tail to 0.
  buffer_consume(&client->output, client->output.used + 1);
}

bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

int InitClientTable() {
  // A map that already has buckets is reused, so repeated calls are harmless.
  if (g_Clients.map.buckets != nullptr) return 1;
  return hashmap_init(&g_Clients.map, kConsoleTableBuckets) > 0 ? 1 : -1;
}

int AddClientRecord(int fd) {
  if (InitClientTable() < 0 || g_Clients.count >= kConsoleMaxConnections) return -1;
  ConsoleClient client = {};
  if (buffer_init(&client.input, kConsoleInputBufferSize) < 0) return -1;
  // A duplicate descriptor makes hashmap_insert return -2, which is also below 0 and lands here.
  if (buffer_init(&client.output, kInitialOutputSize) < 0 ||
      hashmap_insert(&g_Clients.map, &fd, sizeof(fd), &client, sizeof(client)) < 0) {
    // The record was zero-initialised, so when only the input block was made, releasing the unmade
    // output block frees null.
    ReleaseBlocks(&client);
    return -1;
  }
  ++g_Clients.count;
  return fd;
}

int RemoveClientRecord(int fd) {
  ConsoleClient* client = Lookup(fd);
  if (client == nullptr) return -1;
  // The blocks are released first because hashmap_remove frees the map's copy that holds their
  // pointers, and `client` points into that copy.
  ReleaseBlocks(client);
  hashmap_remove(&g_Clients.map, &fd, sizeof(fd));
  --g_Clients.count;
  return 0;
}

int RemoveAllClientRecords(void (*before)(int fd)) {
  const int removed = g_Clients.count;
  hashmap& map = g_Clients.map;
  for (int32_t i = 0; map.buckets != nullptr && i < map.size; ++i) {
    list* chain = map.buckets[i];
    for (list_node* node = chain != nullptr ? chain->head : nullptr; node != nullptr; node = node->next) {
      hashmap_entry* entry = static_cast<hashmap_entry*>(node->data);
      int fd = -1;
      // A key of any other length leaves the descriptor passed to `before` at -1.
      if (entry->key_length == static_cast<int32_t>(sizeof(fd))) memcpy(&fd, entry->key, sizeof(fd));
      if (before != nullptr) before(fd);
      ReleaseBlocks(static_cast<ConsoleClient*>(entry->value));
    }
  }
  // hashmap_destroy frees the entries and chains; the data blocks inside the values were already
  // released in the loop above.
  hashmap_destroy(&map);
  g_Clients.count = 0;
  return removed;
}

ConsoleClient* FindClientRecord(int fd) { return Lookup(fd); }

int32_t ConsoleClientCount() { return g_Clients.count; }

uint8_t* PeekClientInput(int fd, int32_t* length) {
  ConsoleClient* client = Lookup(fd);
  if (client == nullptr) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  return buffer_peek(&client->input, length);
}

int32_t ConsumeClientInput(int fd, int32_t n) {
  ConsoleClient* client = Lookup(fd);
  return client != nullptr ? buffer_consume(&client->input, n) : -1;
}

int32_t AppendClientChar(int fd, uint8_t c) {
  ConsoleClient* client = Lookup(fd);
  if (client == nullptr) return -1;
  // One byte past the limit is kept, so that the line is known to be too
  // long when its CR arrives; the rest of it is not needed.
  if (client->input.used > kConsoleLineLimit) return 0;
  return buffer_append(&client->input, &c, 1) == 1 ? 1 : 0;
}

int32_t AppendClientInput(int fd, const uint8_t* bytes, int32_t n) {
  if (Lookup(fd) == nullptr) return -1;
  int32_t kept = 0;
  // Lookup succeeded above, so each call yields 1 or 0 and never -1.
  for (int32_t i = 0; bytes != nullptr && i < n; ++i) kept += AppendClientChar(fd, bytes[i]);
  return kept;
}

int32_t FlushClientOutput(int fd) {
  ConsoleClient* client = Lookup(fd);
  if (client == nullptr || client->broken != 0) return -1;
  ByteBuffer& out = client->output;
  while (out.used > 0) {
    // MSG_NOSIGNAL keeps a closed peer from raising SIGPIPE; MSG_DONTWAIT makes a full socket
    // return EAGAIN instead of waiting.
    const ssize_t sent = send(fd, out.data + out.head, static_cast<size_t>(out.used), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (sent > 0) {
      buffer_consume(&out, static_cast<int32_t>(sent));
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && WouldBlock(errno)) break;
    // Reached for a send that returned 0 or failed with any error other than EINTR, EAGAIN or
    // EWOULDBLOCK.
    MarkBroken(fd, client, "send failed");
    return -1;
  }
  // Everything taken: start the next reply at the front of the block.
  if (out.used == 0) buffer_consume(&out, 1);
  return out.used;
}

int ConsoleSend(int fd, const void* bytes, int32_t n) {
  ConsoleClient* client = Lookup(fd);
  if (client == nullptr || client->broken != 0 || bytes == nullptr || n < 0) return -1;
  // The socket may have taken the queue since it last refused.
  if (n > kConsoleMaxPendingOutput - client->output.used && FlushClientOutput(fd) < 0) return -1;
  // If that flush left 64600 queued, 1000 still exceeds the 936 bytes of room and the connection
  // breaks.
  if (n > kConsoleMaxPendingOutput - client->output.used) {
    MarkBroken(fd, client, "too many replies left untaken");
    return -1;
  }
  if (buffer_append(&client->output, bytes, n) != n) {
    MarkBroken(fd, client, "no memory for a reply");
    return -1;
  }
  // The result is 0 even when bytes stay queued; only a break during this flush gives -1.
  return FlushClientOutput(fd) < 0 ? -1 : 0;
}

int ClientHasPendingOutput(int fd) {
  ConsoleClient* client = Lookup(fd);
  return client != nullptr && client->broken == 0 && client->output.used > 0 ? 1 : 0;
}

int ClientIsBroken(int fd) {
  ConsoleClient* client = Lookup(fd);
  return client == nullptr || client->broken != 0 ? 1 : 0;
}

/*
 * Implements the console's list, bucket hashmap and ByteBuffer with calloc, realloc and free. The
 * hashmap hashes a byte-string key to a bucket, creates that bucket's list on first use and stores
 * heap copies of key and value in a hashmap_entry held as list data. Lookups wrap the key in a
 * hashmap_key and pass hashmap_key_equal to the list search. The list frees only its nodes, so map
 * code frees the entries itself. A ByteBuffer reads from `head` and writes at `tail`, growing or
 * compacting on append and rewinding when fully consumed.
 */
#include "ConsoleContainers.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "Lookup3Hash.h"

// ---- list ----

void list_init(list* l) {
  if (l == nullptr) return;
  l->count = 0;
  l->head = nullptr;
}

list_node* list_find_node(const list* l, list_compare compare, const void* key) {
  if (l == nullptr || compare == nullptr) return nullptr;
  for (list_node* node = l->head; node != nullptr; node = node->next)
    if (compare(node->data, key) == 0) return node;
  return nullptr;
}

void* list_find(const list* l, list_compare compare, const void* key) {
  list_node* node = list_find_node(l, compare, key);
  return node != nullptr ? node->data : nullptr;
}

void* list_remove(list* l, list_compare compare, const void* key) {
  if (l == nullptr || compare == nullptr) return nullptr;
  // Walking a pointer to the link rather than to the node lets a match at the head be unlinked the
  // same way as one further down.
  for (list_node** link = &l->head; *link != nullptr; link = &(*link)->next) {
    list_node* node = *link;
    if (compare(node->data, key) != 0) continue;
    *link = node->next;
    void* data = node->data;
    free(node);
    --l->count;
    return data;
  }
  return nullptr;
}

list_node* add_new_node(list* l) {
  // Refusing at INT32_MAX keeps the increment of `count` below from overflowing.
  if (l == nullptr || l->count == INT32_MAX) return nullptr;
  list_node* node = static_cast<list_node*>(calloc(1, sizeof(list_node)));
  if (node == nullptr) {
    fprintf(stderr, "%s %s\n", "list.c", strerror(errno));
    return nullptr;
  }
  // The walk to the tail costs one step per node, so appends keep insertion order at a cost that
  // grows with the list.
  list_node** link = &l->head;
  while (*link != nullptr) link = &(*link)->next;
  *link = node;
  ++l->count;
  return node;
}

int list_append(list* l, void* data) {
  list_node* node = add_new_node(l);
  if (node == nullptr) return -1;
  node->data = data;
  return 0;
}

void list_clear(list* l) {
  if (l == nullptr) return;
  list_node* node = l->head;
  while (node != nullptr) {
    list_node* next = node->next;
    free(node);
    node = next;
  }
  list_init(l);
}

// ---- hashmap ----

namespace {

// A copy of n bytes in a block of its own (at least one byte, so that an
// empty value still has an address); null on failure.
void* CopyBytes(const void* bytes, int32_t n) {
  // A length of 0 still allocates one byte, so a key or value of length 0 gets a non-null pointer
  // and is not mistaken for a failed allocation.
  void* copy = calloc(n > 0 ? static_cast<size_t>(n) : 1, 1);
  if (copy != nullptr && n > 0) memcpy(copy, bytes, static_cast<size_t>(n));
  return copy;
}

bool UsableKey(const void* key, int32_t key_length) { return key != nullptr && key_length >= 0; }

bool UsableMap(const hashmap* map) { return map != nullptr && map->buckets != nullptr && map->size > 0; }

}  // namespace

int32_t hashmap_init(hashmap* map, int32_t size) {
  if (map == nullptr) return -1;
  map->size = 0;
  map->buckets = nullptr;
  if (size <= 0) return -1;
  list** buckets = static_cast<list**>(calloc(static_cast<size_t>(size), sizeof(list*)));
  if (buckets == nullptr) return -1;
  map->buckets = buckets;
  map->size = size;
  return size;
}

int32_t hashmap_bucket_of(const hashmap* map, const void* key, int32_t key_length) {
  if (!UsableMap(map) || !UsableKey(key, key_length)) return -1;
  const uint32_t hash = hashlittle(key, static_cast<size_t>(key_length), 0);
  // The hash is taken as unsigned before the modulo, so the index always lies in 0..size-1 and is
  // never negative.
  return static_cast<int32_t>(hash % static_cast<uint32_t>(map->size));
}

int hashmap_key_equal(const void* entry, const void* key) {
  const hashmap_entry* e = static_cast<const hashmap_entry*>(entry);
  const hashmap_key* k = static_cast<const hashmap_key*>(key);
  if (e == nullptr || k == nullptr || k->bytes == nullptr) return -1;
  if (k->length != e->key_length) return -1;
  // Two keys of length 0 compare equal without touching their bytes.
  if (k->length > 0 && memcmp(e->key, k->bytes, static_cast<size_t>(k->length)) != 0) return -1;
  return 0;
}

hashmap_entry* hashmap_entry_new(const void* key, int32_t key_length, const void* value, int32_t value_length) {
  if (!UsableKey(key, key_length) || value_length < 0 || (value == nullptr && value_length > 0)) return nullptr;
  hashmap_entry* entry = static_cast<hashmap_entry*>(calloc(1, sizeof(hashmap_entry)));
  if (entry == nullptr) return nullptr;
  entry->key = CopyBytes(key, key_length);
  entry->value = CopyBytes(value, value_length);
  // calloc zeroed the entry, so freeing it after one copy failed frees null for the missing copy.
  if (entry->key == nullptr || entry->value == nullptr) {
    hashmap_entry_free(entry);
    return nullptr;
  }
  entry->key_length = key_length;
  entry->value_length = value_length;
  return entry;
}

void hashmap_entry_free(hashmap_entry* entry) {
  if (entry == nullptr) return;
  free(entry->key);
  free(entry->value);
  free(entry);
}

int32_t hashmap_insert(hashmap* map, const void* key, int32_t key_length, const void* value,
                       int32_t value_length) {
  if (!UsableMap(map)) return -1;
  hashmap_entry* entry = hashmap_entry_new(key, key_length, value, value_length);
  if (entry == nullptr) return -1;
  // Map and key were already checked by hashmap_entry_new and UsableMap, so the bucket here cannot
  // be -1.
  const int32_t bucket = hashmap_bucket_of(map, key, key_length);
  list*& chain = map->buckets[bucket];
  if (chain == nullptr) {
    chain = static_cast<list*>(calloc(1, sizeof(list)));
    if (chain == nullptr) {
      fprintf(stderr, "%s %d %s\n", "hashmap.c", __LINE__, strerror(errno));
      hashmap_entry_free(entry);
      return -1;
    }
    list_init(chain);
  }
  const hashmap_key lookup = {key, key_length};
  // Duplicates are found only after a copy was made, so the -2 path must free that copy.
  if (list_find(chain, hashmap_key_equal, &lookup) != nullptr) {
    hashmap_entry_free(entry);
    return -2;
  }
  if (list_append(chain, entry) != 0) {
    hashmap_entry_free(entry);
    return -1;
  }
  return bucket;
}

void* hashmap_get(const hashmap* map, const void* key, int32_t key_length, int32_t* value_length) {
  const int32_t bucket = hashmap_bucket_of(map, key, key_length);
  if (bucket < 0 || map->buckets[bucket] == nullptr) return nullptr;
  const hashmap_key lookup = {key, key_length};
  hashmap_entry* entry = static_cast<hashmap_entry*>(list_find(map->buckets[bucket], hashmap_key_equal, &lookup));
  if (entry == nullptr) return nullptr;
  if (value_length != nullptr) *value_length = entry->value_length;
  return entry->value;
}

int hashmap_remove(hashmap* map, const void* key, int32_t key_length) {
  const int32_t bucket = hashmap_bucket_of(map, key, key_length);
  if (bucket < 0 || map->buckets[bucket] == nullptr) return 0;
  const hashmap_key lookup = {key, key_length};
  hashmap_entry_free(static_cast<hashmap_entry*>(list_remove(map->buckets[bucket], hashmap_key_equal, &lookup)));
  return 1;
}

void hashmap_destroy(hashmap* map) {
  if (map == nullptr) return;
  for (int32_t i = 0; map->buckets != nullptr && i < map->size; ++i) {
    list* chain = map->buckets[i];
    if (chain == nullptr) continue;
    // The entries are freed before list_clear because the list never frees its nodes' data.
    for (list_node* node = chain->head; node != nullptr; node = node->next)
      hashmap_entry_free(static_cast<hashmap_entry*>(node->data));
    list_clear(chain);
    free(chain);
  }
  free(map->buckets);
  map->buckets = nullptr;
  map->size = 0;
}

// ---- ByteBuffer ----

int32_t buffer_init(ByteBuffer* buffer, int32_t size) {
  if (buffer == nullptr || size <= 0) return -1;
  uint8_t* data = static_cast<uint8_t*>(calloc(static_cast<size_t>(size), 1));
  if (data == nullptr) return -1;
  buffer->data = data;
  buffer->capacity = size;
  buffer->head = buffer->tail = buffer->used = 0;
  return size;
}

int32_t buffer_append(ByteBuffer* buffer, const void* bytes, int32_t n) {
  if (buffer == nullptr || n < 0 || (bytes == nullptr && n > 0)) return -1;
  // The sum is checked before it is formed: with used = 100, any n above INT32_MAX - 100 is
  // refused.
  if (n > INT32_MAX - buffer->used) return -1;
  const int32_t need = buffer->used + n;
  if (need > buffer->capacity) {
    // The block grows to exactly the need: capacity 256 with 250 used and n = 10 becomes 260
    // bytes.
    uint8_t* grown = static_cast<uint8_t*>(realloc(buffer->data, static_cast<size_t>(need)));
    if (grown == nullptr) return -1;
    buffer->data = grown;
    buffer->capacity = need;
  }
  // tail <= capacity, so this difference cannot overflow.
  if (n > buffer->capacity - buffer->tail) {
    if (buffer->used > 0) memmove(buffer->data, buffer->data + buffer->head, static_cast<size_t>(buffer->used));
    buffer->head = 0;
    buffer->tail = buffer->used;
  }
  if (n > 0) memcpy(buffer->data + buffer->tail, bytes, static_cast<size_t>(n));
  buffer->tail += n;
  buffer->used += n;
  return n;
}

uint8_t* buffer_peek(ByteBuffer* buffer, int32_t* length) {
  if (buffer == nullptr) {
    if (length != nullptr) *length = 0;
    return nullptr;
  }
  if (length != nullptr) *length = buffer->used;
  return buffer->data != nullptr ? buffer->data + buffer->head : nullptr;
}

int32_t buffer_consume(ByteBuffer* buffer, int32_t n) {
  if (buffer == nullptr || n < 0) return -1;
  // Consuming more than is pending rewinds head and tail to 0, which callers use to empty the
  // block and start the next write at its front.
  if (n > buffer->used) {
    const int32_t dropped = buffer->used;
    buffer->head = buffer->tail = buffer->used = 0;
    return dropped;
  }
  buffer->head += n;
  buffer->used -= n;
  return n;
}

void buffer_release(ByteBuffer* buffer) {
  if (buffer == nullptr) return;
  free(buffer->data);
  buffer->data = nullptr;
  // Zeroing every count after the free leaves the record consistent, so a later release or peek
  // sees an empty buffer.
  buffer->capacity = buffer->head = buffer->tail = buffer->used = 0;
}

void buffer_free(ByteBuffer* buffer) {
  if (buffer == nullptr) return;
  free(buffer->data);
  free(buffer);
}

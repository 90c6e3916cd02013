// The console server's three small containers, plain structures with free
// functions over them: a bucket hash map with byte-string keys (`hashmap`), a
// singly linked list (`list`) that the map keeps in each bucket, and a growable
// byte buffer with a read offset (`ByteBuffer`).
//
// Ownership: callers own what they pass in. The map keeps its own copies of
// keys and values and frees them; a list never owns the data of its nodes; a
// buffer owns its data block. All memory comes from calloc and realloc and
// goes back through free. Every size is a signed 32-bit count and every size
// computation is checked: a negative size, or one whose sum would overflow, is
// refused like a failed allocation (-1 or null), leaving the container as it
// was.
//
// Threading: none. The containers take no locks; the console thread alone
// uses them.
#ifndef MESHWAVE_CONSOLECONTAINERS_H
#define MESHWAVE_CONSOLECONTAINERS_H

#include <cstdint>

// ---- list ----

struct list_node {
  void* data;  // not owned
  list_node* next;  // null at the tail
};

struct list {
  int32_t count;
  list_node* head;  // null when empty
};

// 0 when the node's data matches the key.
typedef int (*list_compare)(const void* data, const void* key);

void list_init(list* l);
// The first node, from the head, for which compare(data, key) is 0; null when
// none (or for a null list or compare).
list_node* list_find_node(const list* l, list_compare compare, const void* key);
// That node's data, or null.
void* list_find(const list* l, list_compare compare, const void* key);
// Unlinks and frees the first matching node and returns its data; null when
// none.
void* list_remove(list* l, list_compare compare, const void* key);
// Appends an empty node at the tail; null (list unchanged) for a null list or
// a failed allocation, which prints "list.c <error text>" on standard error.
list_node* add_new_node(list* l);
// Appends a node holding `data`: 0, or -1 for a null list or a node that
// can't be made.
int list_append(list* l, void* data);
// Frees every node (not their data) and empties the list.
void list_clear(list* l);

// ---- hashmap ----

// One stored key and value, each an owned copy.
struct hashmap_entry {
  void* key;
  void* value;
  int32_t key_length;
  int32_t value_length;
};

// What a lookup compares with: the bytes of a key and their count.
struct hashmap_key {
  const void* bytes;
  int32_t length;
};

struct hashmap {
  int32_t size;     // number of buckets; 0 when the array can't be made
  list** buckets;   // `size` lists, each null until its bucket is first used
};

// Makes `size` empty buckets: returns `size`, or -1 (size 0) for a size of 0
// or less or a failed allocation. A map made before is not freed here.
int32_t hashmap_init(hashmap* map, int32_t size);
// Stores copies of key and value at the tail of the key's bucket and returns
// the bucket index; -2 when the key is already present (nothing stored); -1
// for a map without buckets, a null key, a bad length or a failed allocation.
int32_t hashmap_insert(hashmap* map, const void* key, int32_t key_length, const void* value,
                       int32_t value_length);
// The map's own copy of the key's value (the caller may change it in place
// but not free it), its length in `value_length` when given; null when the
// key is not present.
void* hashmap_get(const hashmap* map, const void* key, int32_t key_length, int32_t* value_length);
// Unlinks and frees the key's entry. 0 when the key's bucket has never been
// used (or the map or key is unusable), otherwise 1, whether or not the key
// was there.
int hashmap_remove(hashmap* map, const void* key, int32_t key_length);
// Frees every entry and bucket; the map then has no buckets (size 0).
void hashmap_destroy(hashmap* map);
// The bucket of a key: hashlittle of its bytes modulo the bucket count.
int32_t hashmap_bucket_of(const hashmap* map, const void* key, int32_t key_length);
// The comparison the map passes to its lists: `entry` is a hashmap_entry,
// `key` a hashmap_key. 0 when the lengths agree and the bytes are equal,
// else -1 (also for a null key).
int hashmap_key_equal(const void* entry, const void* key);
// An entry with copies of key and value; null on a bad length or a failed
// allocation, with nothing left allocated.
hashmap_entry* hashmap_entry_new(const void* key, int32_t key_length, const void* value, int32_t value_length);
// Frees an entry with its key and value; nothing for null.
void hashmap_entry_free(hashmap_entry* entry);

// ---- ByteBuffer ----

// Invariant: 0 <= head <= tail <= capacity and used == tail - head.
struct ByteBuffer {
  int32_t capacity;  // size of the data block
  int32_t head;      // offset of the first pending byte
  int32_t tail;      // offset one past the last pending byte
  int32_t used;      // pending bytes
  uint8_t* data;     // owned, zero-filled when made
};

// Makes a zeroed block of `size` bytes with nothing pending: returns `size`,
// or -1 for a null buffer, a size of 0 or less, or a failed allocation (the
// buffer is then left as it was).
int32_t buffer_init(ByteBuffer* buffer, int32_t size);
// Appends n bytes, growing the block to exactly the need when it is too small
// and moving the pending bytes to the front when the room is behind them.
// Returns n, or -1 (buffer unchanged) for a null buffer, a negative n, null
// bytes with n > 0, a total past the 32-bit limit or a failed enlargement.
int32_t buffer_append(ByteBuffer* buffer, const void* bytes, int32_t n);
// The first pending byte, and the number pending in `length` when given; null
// (length 0) for a null buffer.
uint8_t* buffer_peek(ByteBuffer* buffer, int32_t* length);
// Drops n pending bytes from the front and returns n; when n exceeds the
// pending count, drops all, resets the offsets to 0 and returns the old count.
// -1 for a null buffer or a negative n.
int32_t buffer_consume(ByteBuffer* buffer, int32_t n);
// Frees the data block and leaves the buffer empty (for a buffer record that
// lives inside something else).
void buffer_release(ByteBuffer* buffer);
// Frees the data block and then the buffer record itself, which must come
// from calloc; nothing for null.
void buffer_free(ByteBuffer* buffer);

#endif  // MESHWAVE_CONSOLECONTAINERS_H

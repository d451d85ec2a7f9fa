// Minimal intrusive doubly linked list, as far as the event loop's records
// need it. Same names as libubox's list.h.
#ifndef VELMO_LIBUBOX_LIST_H
#define VELMO_LIBUBOX_LIST_H

#include <stdbool.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

struct list_head {
  struct list_head *next;
  struct list_head *prev;
};

#define LIST_HEAD_INIT(name) {&(name), &(name)}

static inline void INIT_LIST_HEAD(struct list_head *list) { list->next = list->prev = list; }
static inline bool list_empty(const struct list_head *head) { return head->next == head; }

static inline void list__insert(struct list_head *item, struct list_head *prev, struct list_head *next) {
  next->prev = item;
  item->next = next;
  item->prev = prev;
  prev->next = item;
}

// Inserts item before pos (at the tail when pos is the list head).
static inline void list_add_tail(struct list_head *item, struct list_head *pos) { list__insert(item, pos->prev, pos); }
static inline void list_add(struct list_head *item, struct list_head *head) { list__insert(item, head, head->next); }

static inline void list_del(struct list_head *entry) {
  entry->next->prev = entry->prev;
  entry->prev->next = entry->next;
  entry->next = entry->prev = NULL;
}

#ifdef __cplusplus
}
#endif

#endif

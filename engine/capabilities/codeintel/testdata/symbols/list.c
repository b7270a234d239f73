/*
 * C fixture: a self-referencing struct, its typedef, an enum and two list functions.
 */
#include <stdlib.h>

struct node {
    int value;
    struct node *next;
};

typedef struct node node_t;

enum color { RED, GREEN };

int list_length(struct node *head) {
    int n = 0;
    while (head) { n++; head = head->next; }
    return n;
}

static void free_list(struct node *head) { free(head); }

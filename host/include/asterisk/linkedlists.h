/*
 * Intrusive singly linked lists of the PBX; the link member of a list element.
 *
 * This header has no C++ linkage block of its own.
 */
#ifndef ASTERISK_LINKEDLISTS_H
#define ASTERISK_LINKEDLISTS_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#include "asterisk/lock.h"

/* The link member of an element of a list of struct type. */
#define AST_LIST_ENTRY(type) \
	struct {             \
		struct type *next; \
	}

#define AST_RWLIST_ENTRY AST_LIST_ENTRY

#endif

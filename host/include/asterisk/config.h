/*
 * Configuration files in the PBX's syntax: "[section]" lines, "key = value" and
 * "key => value" entries, ";" comments. Files are named relative to the configuration
 * directory. A loaded configuration belongs to its caller until ast_config_destroy; it is
 * not shared between threads.
 */
#ifndef ASTERISK_CONFIG_H
#define ASTERISK_CONFIG_H

#ifndef _ASTERISK_H
#error "include asterisk.h before any other PBX header"
#endif

#if defined(__cplusplus) || defined(c_plusplus)
extern "C" {
#endif

#include "asterisk/utils.h"

struct ast_config;
struct ast_category;

struct ast_variable {
	const char *name;
	const char *value;
	struct ast_variable *next;
	char *file;                 /* the file the entry was read from */
	int lineno;
	int object;                 /* 1 when written "key => value" */
	int blanklines;             /* blank lines after it */
	void *precomments;          /* the core's own */
	void *sameline;
	void *trailing;
};

/* Flags of ast_config_load2. */
enum {
	CONFIG_FLAG_WITHCOMMENTS = (1 << 0),  /* keep comments, for a later save */
	CONFIG_FLAG_FILEUNCHANGED = (1 << 1), /* CONFIG_STATUS_FILEUNCHANGED when unchanged */
	CONFIG_FLAG_NOCACHE = (1 << 2),
};

/* Results of ast_config_load2 besides a configuration: untyped pointers, as the PBX has them,
 * so they compare with a configuration pointer but do not convert to one in C++. */
#define CONFIG_STATUS_FILEMISSING (void *)0
#define CONFIG_STATUS_FILEUNCHANGED (void *)-1
#define CONFIG_STATUS_FILEINVALID (void *)-2

/* Loads a file: a configuration, CONFIG_STATUS_FILEMISSING (no file: no configuration) or
 * CONFIG_STATUS_FILEINVALID (the file exists but cannot be read as a configuration). */
struct ast_config *ast_config_load2(const char *filename, const char *who_asked, struct ast_flags flags);
/* The first entry of a section, in file order, or NULL. */
struct ast_variable *ast_variable_browse(const struct ast_config *config, const char *category_name);
/* The section of that name, or NULL. */
struct ast_category *ast_category_get(const struct ast_config *config, const char *category_name);
/* Replaces the first entry named variable (and, with match, whose value is match) with a new
 * entry and frees the old one: pointers to the old entry are no longer valid. 0 done, -1 no
 * such entry. */
int ast_variable_update(struct ast_category *category, const char *variable, const char *value,
	const char *match, unsigned int object);
/* Removes every entry named variable (with match: only those with that value). 0 when one
 * was removed, -1 otherwise. line is not used. */
int ast_variable_delete(struct ast_category *category, const char *variable, const char *match, const char *line);
/* Removes a whole section. 0 done, -1 no such section. */
int ast_category_delete(struct ast_config *cfg, const char *category);
/* Writes the configuration to the file, with a header naming the generator. Comments are
 * written only for a configuration loaded with CONFIG_FLAG_WITHCOMMENTS. 0 done, -1 not. */
int ast_config_text_file_save(const char *filename, const struct ast_config *cfg, const char *generator);
void ast_config_destroy(struct ast_config *config);

#if defined(__cplusplus) || defined(c_plusplus)
}
#endif

#endif

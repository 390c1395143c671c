/*
 * Configuration files in the host's syntax: "[section]" lines, "key = value" and
 * "key => value" entries, ";" comments. Files are named relative to the host's
 * configuration directory. A loaded configuration belongs to its caller until
 * ast_config_destroy; it is not shared between threads.
 */
#ifndef ASTERISK_CONFIG_H
#define ASTERISK_CONFIG_H

#ifdef __cplusplus
extern "C" {
#endif

struct ast_config;
struct ast_category;

struct ast_variable {
	const char *name;
	const char *value;
	struct ast_variable *next;
	int lineno;
	int object; /* 1 when written "key => value" */
};

struct ast_flags {
	unsigned int flags;
};

/* Results of ast_config_load2 besides a configuration. */
#define CONFIG_STATUS_FILEMISSING ((struct ast_config *)0)
#define CONFIG_STATUS_FILEUNCHANGED ((struct ast_config *)-1)
#define CONFIG_STATUS_FILEINVALID ((struct ast_config *)-2)

/* Loads a file: a configuration, CONFIG_STATUS_FILEMISSING (no file: no configuration) or
 * CONFIG_STATUS_FILEINVALID (the file exists but cannot be read as a configuration). */
struct ast_config *ast_config_load2(const char *filename, const char *who_asked, struct ast_flags flags);
/* The first entry of a section, in file order, or null. */
struct ast_variable *ast_variable_browse(const struct ast_config *config, const char *category_name);
/* The section of that name, or null. */
struct ast_category *ast_category_get(const struct ast_config *config, const char *category_name);
/* Replaces the value of the first entry named variable (and, with match, whose value is
 * match). 0 done, -1 no such entry. */
int ast_variable_update(struct ast_category *category, const char *variable, const char *value,
	const char *match, unsigned int object);
/* Removes every entry named variable (with match: only those with that value). 0 when one
 * was removed, -1 otherwise. line is not used. */
int ast_variable_delete(struct ast_category *category, const char *variable, const char *match, const char *line);
/* Removes a whole section. 0 done, -1 no such section. */
int ast_category_delete(struct ast_config *cfg, const char *category);
/* Writes the configuration to the file, with a header naming the generator. 0 done, -1 not. */
int ast_config_text_file_save(const char *filename, const struct ast_config *cfg, const char *generator);
void ast_config_destroy(struct ast_config *config);

#ifdef __cplusplus
}
#endif

#endif

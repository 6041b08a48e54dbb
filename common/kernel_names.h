/*
 * kernel_names.h: names of kernel-table members. Each kernel family keeps a list
 * of {function, name} rows for every member it can install (portable and SIMD),
 * so that tests and the checker can tell which member a slot holds.
 */
#ifndef ZARN_KERNEL_NAMES_H
#define ZARN_KERNEL_NAMES_H

typedef struct zarn_kernel_name {
    const void *fn;
    const char *name;
} zarn_kernel_name;

/* The name of fn in a family's list, or NULL when fn is null or not listed. */
static inline const char *zarn_kernel_name_lookup(const zarn_kernel_name *list, int count,
                                                  const void *fn)
{
    if (!fn)
        return 0;
    for (int i = 0; i < count; i++)
        if (list[i].fn == fn)
            return list[i].name;
    return 0;
}

#endif

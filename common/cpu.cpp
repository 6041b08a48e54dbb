/*
 * cpu.cpp: processor capability detection.
 */
#include "common/cpu.h"

uint32_t zarn_cpu_flags_detect(void)
{
    return 0;
}

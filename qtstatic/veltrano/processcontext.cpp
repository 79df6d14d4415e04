/*
 * Hands every caller one heap object, built once even when threads race.
 */
#include "processcontext.h"

ProcessContext &ProcessContext::instance()
{
    static ProcessContext *context = new ProcessContext;
    return *context;
}

/* The SDK as a library written in C would build it: the instance is a plain record whose first member
 * points at a table of function pointers in the slot order of the interface, with none of the type
 * information a C++ compiler puts beside its own tables. RunSync answers {"c":1} to any command;
 * RegisterCallbacks reports one product event "c-early" at once. */
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#ifdef _WIN32
#define FIXTURE_EXPORT __declspec(dllexport)
#else
#define FIXTURE_EXPORT __attribute__((visibility("default")))
#endif

typedef void (*ProductEventFn)(void *context, const char *name, const char *data);
typedef void (*RanFn)(void *context, const char *batchContext, int error, const char *result);

typedef struct Callbacks
{
    int32_t cbSize;
    ProductEventFn pfnOnProductEvent;
    RanFn pfnOnRan;
} Callbacks;

struct Instance;

typedef struct Table
{
    int (*reserved0)(struct Instance *self);
    int (*reserved1)(struct Instance *self);
    int (*RunSync)(struct Instance *self, const char *command, char **result, int32_t timeout);
    int (*RunAsync)(struct Instance *self, const char *command, const char *batchContext);
    int (*RegisterCallbacks)(struct Instance *self, const Callbacks *callbacks, void *context);
    int (*UnregisterCallbacks)(struct Instance *self, const Callbacks *callbacks);
} Table;

typedef struct Instance
{
    const Table *table;
    const Callbacks *callbacks;
    void *context;
} Instance;

static char answer[] = "{\"c\":1}";

static int reserved(Instance *self)
{
    (void)self;
    return 1;
}

static int runSync(Instance *self, const char *command, char **result, int32_t timeout)
{
    (void)self;
    (void)timeout;
    if (command == NULL || result == NULL)
        return 87;
    *result = answer;
    return 0;
}

static int runAsync(Instance *self, const char *command, const char *batchContext)
{
    if (command == NULL || self->callbacks == NULL)
        return 87;
    self->callbacks->pfnOnRan(self->context, batchContext, 0, answer);
    return 0;
}

static int registerCallbacks(Instance *self, const Callbacks *callbacks, void *context)
{
    if (callbacks == NULL)
        return 87;
    self->callbacks = callbacks;
    self->context = context;
    callbacks->pfnOnProductEvent(context, "c-early", "{}");
    return 0;
}

static int unregisterCallbacks(Instance *self, const Callbacks *callbacks)
{
    (void)callbacks;
    self->callbacks = NULL;
    self->context = NULL;
    return 0;
}

static const Table table = {reserved, reserved, runSync, runAsync, registerCallbacks, unregisterCallbacks};

FIXTURE_EXPORT int EPSDK_GetInstance(Instance **ppInstance, int flags)
{
    (void)flags;
    if (ppInstance == NULL)
        return 87;
    *ppInstance = (Instance *)calloc(1, sizeof(Instance));
    if (*ppInstance == NULL)
        return 8;
    (*ppInstance)->table = &table;
    return 0;
}

FIXTURE_EXPORT void EPSDK_ReleaseInstance(Instance *pInstance)
{
    free(pInstance);
}

#pragma once

#include "localclock.h"

#include <QtGlobal>

// The local-time breakdown of one whole second (UTC seconds since 1970), which stands for every millisecond
// of that second: a zone's offsets change only on whole seconds. Keyed on the second alone, so a clock that
// goes backwards or jumps finds a different second and has it worked out afresh; whoever holds it clears it
// whenever the zone is read again. Not locked itself: it lives inside the clock's state, under its lock.
class LocalSecondCache
{
public:
    bool find(qint64 nSecond, int nMsec, LocalClock::Fields &fields) const
    {
        if (!bHeld || nSecond != nHeldSecond) {
            return false;
        }
        fields = held;
        fields.nMsec = nMsec;
        return true;
    }

    void store(qint64 nSecond, const LocalClock::Fields &fields)
    {
        bHeld = true;
        nHeldSecond = nSecond;
        held = fields;
    }

    void clear() { bHeld = false; }

private:
    bool bHeld = false;
    qint64 nHeldSecond = 0;
    LocalClock::Fields held;
};

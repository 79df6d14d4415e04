#include "unitblocks.h"

#include <QTest>

#include <algorithm>

namespace {

struct BlockForm
{
    const char *name;
    bool (*plainAscii)(const ushort *);
    uint (*quotedLanes)(const ushort *);
};

const BlockForm kForms[] = {
    {"portable", UnitBlocks::Portable::plainAscii, UnitBlocks::Portable::quotedLanes},
#ifdef VELTRANO_UNIT_VECTORS
    {"vector", UnitBlocks::Vector::plainAscii, UnitBlocks::Vector::quotedLanes},
#endif
};

// The unit-by-unit rule for a block: the lanes of quotes and backslashes, or none if a unit is not
// printable ASCII.
uint quotedLanesOneByOne(const ushort *block)
{
    uint nLanes = 0;
    for (int i = 0; i < UnitBlocks::kUnits; ++i) {
        if (block[i] < 0x20 || block[i] > 0x7e) {
            return UnitBlocks::kNotPrintable;
        }
        if (block[i] == '"' || block[i] == '\\') {
            nLanes |= 1u << i;
        }
    }
    return nLanes;
}

} // namespace

class TstUnitBlocks : public QObject
{
    Q_OBJECT

private slots:
    void everyUnitAtEveryPlace_data();
    void everyUnitAtEveryPlace();
    void quotedLanesEveryUnitAtEveryPlace_data();
    void quotedLanesEveryUnitAtEveryPlace();
    void quotedLanesEveryMask_data();
    void quotedLanesEveryMask();
};

void TstUnitBlocks::everyUnitAtEveryPlace_data()
{
    QTest::addColumn<int>("form");
    for (int i = 0; i < int(sizeof kForms / sizeof kForms[0]); ++i) {
        QTest::newRow(kForms[i].name) << i;
    }
}

// Each form must agree with the unit-by-unit rule for every unit value in every lane, the other lanes
// holding a plain letter.
void TstUnitBlocks::everyUnitAtEveryPlace()
{
    QFETCH(int, form);
    const BlockForm &blocks = kForms[form];
    for (int nLane = 0; nLane < UnitBlocks::kUnits; ++nLane) {
        // The counter is wider than a ushort so that it can reach 0x10000 and end the loop; a
        // ushort would wrap to 0 after 0xffff.
        for (uint nUnit = 0; nUnit <= 0xffff; ++nUnit) {
            ushort block[UnitBlocks::kUnits];
            std::fill(block, block + UnitBlocks::kUnits, ushort('a'));
            block[nLane] = ushort(nUnit);
            // The upper bound leaves out 0x7f. The whole unit counts, not its low byte: 0x0161
            // ends in the byte of 'a' but is not plain.
            const bool bPlain = nUnit >= 0x20 && nUnit < 0x7f && nUnit != '"' && nUnit != '\\';
            if (blocks.plainAscii(block) != bPlain) {
                QFAIL(qPrintable(QStringLiteral("unit %1 in lane %2").arg(nUnit, 4, 16).arg(nLane)));
            }
        }
    }
}

void TstUnitBlocks::quotedLanesEveryUnitAtEveryPlace_data()
{
    everyUnitAtEveryPlace_data();
}

// Each form must find the lanes as the unit-by-unit rule does for every unit value in every lane, the other
// lanes holding a plain letter or a quote.
void TstUnitBlocks::quotedLanesEveryUnitAtEveryPlace()
{
    QFETCH(int, form);
    const BlockForm &blocks = kForms[form];
    for (const ushort nOther : {ushort('a'), ushort('"')}) {
        for (int nLane = 0; nLane < UnitBlocks::kUnits; ++nLane) {
            for (uint nUnit = 0; nUnit <= 0xffff; ++nUnit) {
                ushort block[UnitBlocks::kUnits];
                std::fill(block, block + UnitBlocks::kUnits, nOther);
                block[nLane] = ushort(nUnit);
                if (blocks.quotedLanes(block) != quotedLanesOneByOne(block)) {
                    QFAIL(qPrintable(QStringLiteral("unit %1 in lane %2 among %3")
                                         .arg(nUnit, 4, 16)
                                         .arg(nLane)
                                         .arg(QChar(nOther))));
                }
            }
        }
    }
}

void TstUnitBlocks::quotedLanesEveryMask_data()
{
    everyUnitAtEveryPlace_data();
}

// Every set of lanes holding quotes and backslashes among letters, and each with one unit that is not
// printable ASCII.
void TstUnitBlocks::quotedLanesEveryMask()
{
    QFETCH(int, form);
    const BlockForm &blocks = kForms[form];
    for (uint nMask = 0; nMask < (1u << UnitBlocks::kUnits); ++nMask) {
        ushort block[UnitBlocks::kUnits];
        for (int i = 0; i < UnitBlocks::kUnits; ++i) {
            block[i] = (nMask >> i) & 1 ? ushort(i % 2 ? '\\' : '"') : ushort('A' + i);
        }
        QCOMPARE(blocks.quotedLanes(block), nMask);
        for (const ushort nOutside : {ushort(0x1f), ushort(0x7f), ushort(0xa2), ushort(0x225c)}) {
            ushort spoilt[UnitBlocks::kUnits];
            std::copy(block, block + UnitBlocks::kUnits, spoilt);
            spoilt[nMask % UnitBlocks::kUnits] = nOutside;
            QCOMPARE(blocks.quotedLanes(spoilt), UnitBlocks::kNotPrintable);
        }
    }
}

QTEST_GUILESS_MAIN(TstUnitBlocks)

#include "tst_unitblocks.moc"

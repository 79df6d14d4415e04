#include "unitblocks.h"

#include <QTest>

#include <algorithm>

namespace {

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
    void everyUnitInEveryLane_data();
    void everyUnitInEveryLane();
    void quotedLanesEveryUnitInEveryLane_data();
    void quotedLanesEveryUnitInEveryLane();
    void quotedLanesEveryMask();
};

void TstUnitBlocks::everyUnitInEveryLane_data()
{
    QTest::addColumn<int>("lane");
    for (int nLane = 0; nLane < UnitBlocks::kUnits; ++nLane) {
        QTest::addRow("lane %d", nLane) << nLane;
    }
}

// The block test must agree with the unit-by-unit rule for every unit value in the lane, the other lanes
// holding a plain letter.
void TstUnitBlocks::everyUnitInEveryLane()
{
    QFETCH(int, lane);
    for (uint nUnit = 0; nUnit <= 0xffff; ++nUnit) {
        ushort block[UnitBlocks::kUnits];
        std::fill(block, block + UnitBlocks::kUnits, ushort('a'));
        block[lane] = ushort(nUnit);
        const bool bPlain = nUnit >= 0x20 && nUnit < 0x7f && nUnit != '"' && nUnit != '\\';
        if (UnitBlocks::plainAscii(block) != bPlain) {
            QFAIL(qPrintable(QStringLiteral("unit %1").arg(nUnit, 4, 16)));
        }
    }
}

void TstUnitBlocks::quotedLanesEveryUnitInEveryLane_data()
{
    everyUnitInEveryLane_data();
}

// The lanes must be found as the unit-by-unit rule finds them for every unit value in the lane, the other
// lanes holding a plain letter or a quote.
void TstUnitBlocks::quotedLanesEveryUnitInEveryLane()
{
    QFETCH(int, lane);
    for (const ushort nOther : {ushort('a'), ushort('"')}) {
        for (uint nUnit = 0; nUnit <= 0xffff; ++nUnit) {
            ushort block[UnitBlocks::kUnits];
            std::fill(block, block + UnitBlocks::kUnits, nOther);
            block[lane] = ushort(nUnit);
            if (UnitBlocks::quotedLanes(block) != quotedLanesOneByOne(block)) {
                QFAIL(qPrintable(QStringLiteral("unit %1 among %2").arg(nUnit, 4, 16).arg(QChar(nOther))));
            }
        }
    }
}

// Every set of lanes holding quotes and backslashes among letters, and each with one unit that is not
// printable ASCII.
void TstUnitBlocks::quotedLanesEveryMask()
{
    for (uint nMask = 0; nMask < (1u << UnitBlocks::kUnits); ++nMask) {
        ushort block[UnitBlocks::kUnits];
        for (int i = 0; i < UnitBlocks::kUnits; ++i) {
            block[i] = (nMask >> i) & 1 ? ushort(i % 2 ? '\\' : '"') : ushort('A' + i);
        }
        QCOMPARE(UnitBlocks::quotedLanes(block), nMask);
        for (const ushort nOutside : {ushort(0x1f), ushort(0x7f), ushort(0xa2), ushort(0x225c)}) {
            ushort spoilt[UnitBlocks::kUnits];
            std::copy(block, block + UnitBlocks::kUnits, spoilt);
            spoilt[nMask % UnitBlocks::kUnits] = nOutside;
            QCOMPARE(UnitBlocks::quotedLanes(spoilt), UnitBlocks::kNotPrintable);
        }
    }
}

QTEST_GUILESS_MAIN(TstUnitBlocks)

#include "tst_unitblocks.moc"

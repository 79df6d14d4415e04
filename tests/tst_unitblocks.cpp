#include "unitblocks.h"

#include <QTest>

#include <algorithm>

class TstUnitBlocks : public QObject
{
    Q_OBJECT

private slots:
    void everyUnitInEveryLane_data();
    void everyUnitInEveryLane();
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

QTEST_GUILESS_MAIN(TstUnitBlocks)

#include "tst_unitblocks.moc"

/*
 * Gives each compiled-in form of the block check a data row carrying its index in kForms, then
 * compares that form's answer with a scalar rule spelled out in the test body.
 */
#include "unitblocks.h"

#include <QTest>

#include <algorithm>

namespace {

struct BlockForm
{
    const char *name;
    bool (*plainAscii)(const ushort *);
};

const BlockForm kForms[] = {
    {"portable", UnitBlocks::Portable::plainAscii},
#ifdef VELTRANO_UNIT_VECTORS
    {"vector", UnitBlocks::Vector::plainAscii},
#endif
};

} // namespace

class TstUnitBlocks : public QObject
{
    Q_OBJECT

private slots:
    void everyUnitAtEveryPlace_data();
    void everyUnitAtEveryPlace();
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

QTEST_GUILESS_MAIN(TstUnitBlocks)

#include "tst_unitblocks.moc"

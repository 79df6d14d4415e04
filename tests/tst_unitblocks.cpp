#include "unitblocks.h"

#include <QTest>

#include <cstring>

namespace {

struct BlockForm
{
    const char *name;
    bool (*plainAscii)(const ushort *);
    bool (*narrowAscii)(const ushort *, char *);
};

const BlockForm kForms[] = {
    {"portable", UnitBlocks::Portable::plainAscii, UnitBlocks::Portable::narrowAscii},
#ifdef VELTRANO_UNIT_VECTORS
    {"vector", UnitBlocks::Vector::plainAscii, UnitBlocks::Vector::narrowAscii},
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

// Each form must agree with the unit-by-unit definition for every unit value in every lane, the other
// lanes holding a plain letter; a block that is not all ASCII leaves the output alone.
void TstUnitBlocks::everyUnitAtEveryPlace()
{
    QFETCH(int, form);
    const BlockForm &blocks = kForms[form];
    for (int nLane = 0; nLane < UnitBlocks::kUnits; ++nLane) {
        for (uint nUnit = 0; nUnit <= 0xffff; ++nUnit) {
            ushort block[UnitBlocks::kUnits];
            std::fill(block, block + UnitBlocks::kUnits, ushort('a'));
            block[nLane] = ushort(nUnit);
            const bool bPlain = nUnit >= 0x20 && nUnit < 0x7f && nUnit != '"' && nUnit != '\\';
            const bool bAscii = nUnit < 0x80;
            if (blocks.plainAscii(block) != bPlain) {
                QFAIL(qPrintable(
                    QStringLiteral("plainAscii, unit %1 in lane %2").arg(nUnit, 4, 16).arg(nLane)));
            }
            char bytes[UnitBlocks::kUnits];
            std::memset(bytes, 0x55, sizeof bytes);
            char expected[UnitBlocks::kUnits];
            std::memset(expected, 0x55, sizeof expected);
            if (bAscii) {
                std::memset(expected, 'a', sizeof expected);
                expected[nLane] = char(nUnit);
            }
            if (blocks.narrowAscii(block, bytes) != bAscii ||
                std::memcmp(bytes, expected, sizeof bytes) != 0) {
                QFAIL(qPrintable(
                    QStringLiteral("narrowAscii, unit %1 in lane %2").arg(nUnit, 4, 16).arg(nLane)));
            }
        }
    }
}

QTEST_GUILESS_MAIN(TstUnitBlocks)

#include "tst_unitblocks.moc"

/*
 * Emits each line of standard input, freed of a CRLF ending's carriage return, then signals the
 * end.
 */
#include "stdinreader.h"

#include <iostream>
#include <string>

void StdinReader::run()
{
    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        emit sigLine(QString::fromUtf8(line.data(), int(line.size())));
    }
    emit sigEndOfInput();
}

/*
 * table_file.h: reads the H.264 table files of tests/data/h264-tables for the
 * tests that check the coder tables against them.
 */
#ifndef ZARN_TESTS_TABLE_FILE_H
#define ZARN_TESTS_TABLE_FILE_H

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

typedef std::vector<std::string> table_row;

/* Rows by section ("" for a file without sections); comment lines and the
 * column-name line of each section are skipped. Empty when the file is missing. */
static inline std::map<std::string, std::vector<table_row>> read_table_file(const std::string &name)
{
    std::map<std::string, std::vector<table_row>> sections;
    std::ifstream in(std::string(ZARN_TEST_DATA_DIR) + "/h264-tables/" + name);
    std::string line, section;
    bool header = true;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        if (line[0] == '[') {
            section = line.substr(1, line.find(']') - 1);
            header = true;
            continue;
        }
        if (header) {
            header = false;
            continue;
        }
        std::istringstream fields(line);
        table_row row;
        std::string f;
        while (fields >> f)
            row.push_back(f);
        sections[section].push_back(row);
    }
    return sections;
}

#endif

/*
 * qpfile.cpp: the per-frame type and QP file, lines "<frame> <type letter> [<qp>]"
 * in increasing frame order.
 */
#include "frontend/input/input.h"

#include "common/common.h" /* the QP range of the build's depth */

int parse_qpfile(FILE *f, zarn_picture *pic, int frame)
{
    int num = -1;
    while (num < frame) {
        int64_t pos = ftello(f);
        int qp = -1;
        char type = 0;
        int ret = fscanf(f, "%d %c%*[ \t]%d\n", &num, &type, &qp);
        pic->i_type = ZARN_FRAMETYPE_AUTO;
        pic->i_forced_qp = 0;
        if (ret == EOF || num > frame) {
            /* this line belongs to a later frame: read it again then */
            fseeko(f, pos, SEEK_SET);
            break;
        }
        if (num < frame && ret >= 2)
            continue;
        /* the range first: the stored form is qp + 1 */
        if (ret == 3 && qp >= 0 && qp <= ZARN_QP_MAX)
            pic->i_forced_qp = qp + 1;
        switch (type) {
        case 'I': pic->i_type = ZARN_FRAMETYPE_IDR; break;
        case 'i': pic->i_type = ZARN_FRAMETYPE_I; break;
        case 'K': pic->i_type = ZARN_FRAMETYPE_KEY; break;
        case 'P': pic->i_type = ZARN_FRAMETYPE_P; break;
        case 'B': pic->i_type = ZARN_FRAMETYPE_B_REF; break;
        case 'b': pic->i_type = ZARN_FRAMETYPE_B; break;
        default: ret = 0; break;
        }
        if (ret < 2 || qp < -1 || qp > ZARN_QP_MAX) {
            pic->i_type = ZARN_FRAMETYPE_AUTO;
            pic->i_forced_qp = 0;
            return -1;
        }
    }
    return 0;
}

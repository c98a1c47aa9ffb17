/* A host written in plain C from the plug-in's binary interface alone: it
 * defines every host function, loads the plug-in given as argv[1], sets up
 * the typical loan in its own records and checks the two rows it posts
 * (interest 9, capital 491). Built with -rdynamic, so that the plug-in
 * resolves the host functions from this program. Exits 0 on success. */
#include <dlfcn.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

/* Built against an installed copy, host/services.h comes first (-include)
 * and declares these, so that every definition below is checked against
 * its declaration. */
#ifndef TERVOK_HOST_SERVICES_H_
enum dunmar_record {
  DUNMAR_MSP = 0, DUNMAR_CMP = 1, DUNMAR_CPR = 2,
  DUNMAR_TNM = 3, DUNMAR_LIB = 4, DUNMAR_RRU = 5
};
#endif

/* ---- the host's records, one thread ---- */

static unsigned char msp[256], cmp[128], cpr[256], tnm[64], lib[128], rru[1500];
static unsigned char entry[32];

#define MAX_ROWS 8
static struct {
  char concepto[5];
  double importe;
} rows[MAX_ROWS];
static int row_count;
static char statement[512];
static int statements, prompts, clipboards, trace_lines;

unsigned char *dunmar_record(int record) {
  switch (record) {
    case DUNMAR_MSP: return msp;
    case DUNMAR_CMP: return cmp;
    case DUNMAR_CPR: return cpr;
    case DUNMAR_TNM: return tnm;
    case DUNMAR_LIB: return lib;
    case DUNMAR_RRU: return rru;
  }
  return NULL;
}

unsigned char *dunmar_tab_n_entry(void) { return entry; }

void dunmar_tab_n_append(void) {
  if (row_count < MAX_ROWS) {
    memcpy(rows[row_count].concepto, entry, 5);
    rows[row_count].concepto[4] = '\0';
    memcpy(&rows[row_count].importe, entry + 13, 8);
  }
  ++row_count;
}

void dunmar_lib_sql(const char *text) {
  ++statements;
  snprintf(statement, sizeof statement, "%s", text);
}
const char *dunmar_lib_error(void) { return ""; }
const char *dunmar_lib_backend_error(void) { return ""; }
int dunmar_lib_next(void) { return 1; } /* no ledger rows */
void dunmar_rru_append(void) { ++trace_lines; }
void dunmar_stop(const char *text) {
  ++prompts;
  fprintf(stderr, "stop prompt: %s\n", text);
}
void dunmar_set_clipboard(const char *text) {
  (void)text;
  ++clipboards;
}

/* ---- the sibling utility library ---- */

const char *LEERVSV(const char *name, unsigned char flag, const char *description,
                    const char *type, const char *default_value) {
  (void)flag;
  (void)description;
  (void)type;
  if (strcmp(name, "MSP:TpCalcInt") == 0) return "N";
  return default_value;
}

const char *VARCPTGEN(const char *concept_code, const char *text1, const char *text2,
                      const char *name, unsigned char flag) {
  (void)concept_code;
  (void)text2;
  (void)name;
  (void)flag;
  return text1; /* "No": payment control off */
}

double O_SLDMSP(const char *loan, const char *concept_code, unsigned char flag1,
                unsigned char flag2) {
  (void)flag1;
  (void)flag2;
  return strcmp(loan, "P001") == 0 && strcmp(concept_code, "CAP") == 0 ? 900.0 : 0.0;
}

int32_t O_FCHCOMERCIAL(int32_t day, int32_t days, const char *direction) {
  return strcmp(direction, "+") == 0 ? day + days : day - days;
}

const char *FNSQLFMT(const char *value) {
  static char literal[2][128];
  static int slot;
  char *out = literal[slot ^= 1];
  size_t n = 0;
  out[n++] = '\'';
  for (; *value && n < sizeof literal[0] - 3; ++value) {
    out[n++] = *value;
    if (*value == '\'') out[n++] = '\'';
  }
  out[n++] = '\'';
  out[n] = '\0';
  return out;
}

/* ---- the typical loan ---- */

static void put_text(unsigned char *record, size_t offset, const char *text) {
  memcpy(record + offset, text, strlen(text) + 1);
}
static void put_real(unsigned char *record, size_t offset, double value) {
  memcpy(record + offset, &value, 8);
}
static void put_long(unsigned char *record, size_t offset, int32_t value) {
  memcpy(record + offset, &value, 4);
}
static void put_date(unsigned char *record, size_t offset, int year, int month, int day) {
  const int16_t y = (int16_t)year;
  record[offset] = (unsigned char)day;
  record[offset + 1] = (unsigned char)month;
  memcpy(record + offset + 2, &y, 2);
}

static void typical_loan(void) {
  put_text(msp, 0, "E001");          /* EMPLEADO */
  put_text(msp, 21, "P001");         /* N_PRESTAMO */
  put_date(msp, 78, 2026, 1, 10);    /* F_Prestamo */
  put_real(msp, 82, 5000);           /* Valor_Prestamo */
  put_long(msp, 110, 15);            /* Amortizacion */
  put_text(msp, 127, "A");           /* Tp_Interes */
  put_real(msp, 129, 24);            /* Tasa_Interes */
  put_date(msp, 157, 2027, 2, 28);   /* F_Ult_Dscto */
  put_real(msp, 167, 500);           /* Cuota */
  put_text(msp, 185, "C");           /* Tp_Calendario */
  put_text(cmp, 36, "CAP");          /* Cpt_Capital */
  put_text(cmp, 46, "INT");          /* Cpt_Interes */
  put_date(cpr, 203, 2027, 3, 1);    /* F_Ini */
  put_date(cpr, 207, 2027, 3, 15);   /* F_Fin */
  put_real(tnm, 36, 1);              /* Divisor_Cargo */
  put_real(tnm, 44, 1);              /* Factor_Cargo */
  put_real(tnm, 52, 15);             /* Dias_Periodo */
}

static int failures;
static void check(int ok, const char *what) {
  if (!ok) {
    fprintf(stderr, "FAILED: %s\n", what);
    ++failures;
  }
}

int main(int argc, char **argv) {
  void *plugin, *symbol;
  void (*tervok)(void);

  if (argc != 2) {
    fprintf(stderr, "usage: %s PATH-TO-libtervok.so\n", argv[0]);
    return 2;
  }
  plugin = dlopen(argv[1], RTLD_NOW);
  if (!plugin) {
    fprintf(stderr, "dlopen: %s\n", dlerror());
    return 1;
  }
  symbol = dlsym(plugin, "TERVOK");
  if (!symbol) {
    fprintf(stderr, "dlsym: %s\n", dlerror());
    return 1;
  }
  memcpy(&tervok, &symbol, sizeof tervok);

  typical_loan();
  tervok();

  check(row_count == 2, "exactly two rows");
  if (row_count >= 2) {
    check(strcmp(rows[0].concepto, "INT") == 0 && rows[0].importe == 9.0, "interest row INT 9");
    check(strcmp(rows[1].concepto, "CAP") == 0 && rows[1].importe == 491.0,
          "capital row CAP 491");
  }
  check(statements == 1, "one ledger statement");
  check(strcmp(statement,
               "Select * from LIB  WHERE  LIB.EMPLEADO = 'E001' AND  LIB.N_PRESTAMO = 'P001'"
               " ORDER BY LIB.FECHA") == 0,
        "ledger statement text");
  check(prompts == 0 && clipboards == 0 && trace_lines == 0, "no prompt, clipboard or trace");

  dlclose(plugin);
  if (failures) return 1;
  printf("ok: INT %g, CAP %g\n", rows[0].importe, rows[1].importe);
  return 0;
}

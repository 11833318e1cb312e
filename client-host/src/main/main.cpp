// Process entry of tarvellon-puente.
#include "host/log.hpp"

int main() {
  tarvellon::app_log("puente: arranque");
  return 0;
}

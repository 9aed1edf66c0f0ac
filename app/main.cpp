#include <QCoreApplication>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setOrganizationName(QStringLiteral("MorvProduction"));
    QCoreApplication::setApplicationName(QStringLiteral("Tandrel"));
    return QCoreApplication::exec();
}
